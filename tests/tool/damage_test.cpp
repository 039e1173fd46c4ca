// A damaged segment as the tool reads it: the reports name the right ring and
// go to standard error, and only the tool's copy is repaired.
#include "harness.hpp"

namespace {

using namespace tooltest;
namespace hdr = quavtrac::hdr;

// Slots are 4 bytes apart, so index 1 lies at kCompOffset + 4. The address is inside the live
// segment, so a store through it is what the tool will find.
unsigned char* comp_offset_slot(xtr_hdr* h, int index) {
  return reinterpret_cast<unsigned char*>(h) + hdr::kCompOffset + 4u * static_cast<unsigned>(index);
}

TEST(Damage, AReportNamesTheComponentBufferAndTheLiveRingStaysAsItWas) {
  xtr_hdr* h = create_segment();
  for (int i = 0; i < 3; ++i) xtr_trace_cb(98, "CMP    D:n=%d", i);
  unsigned char* ring98 = reinterpret_cast<unsigned char*>(h) + hdr::kCompArea;
  const std::uint32_t bad_end = 0x50000;  // past the 0x40000 of ring 98
  // Written after the trace calls, so that the bad value, 327680 in a ring of 262144 bytes, is
  // there for the tool to read and not for them.
  quavtrac::buf::End::set(ring98, bad_end);

  const ToolRun r = run_tool({"show", "--ring", "98", "--format", "jsonl"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Corrupt buffer 98."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Corrupt buffer 0."), std::string::npos) << r.err;
  // A corruption report mixed in with the records would show up here as a line without text; how
  // many entries survive the repair is left open.
  for (const json& j : json_lines(r.out)) EXPECT_TRUE(j.contains("text")) << j;
  EXPECT_EQ(quavtrac::buf::End::get(ring98), bad_end) << "only the copy is repaired";
}

TEST(Damage, ACompOffsetIsNeitherTrustedNorRepairedNorReportedIntoTheData) {
  xtr_hdr* h = create_segment();
  for (int i = 0; i < 4; ++i) xtr_trace_cb(98, "CMP    D:n=%d", i);
  for (int i = 0; i < 2; ++i) xtr_trace_cb(99, "CMP    L:n=%d", i);
  // Neither value can serve as a position: 12345 is not a multiple of 4, and 0xFFFFFFF0 is 16
  // bytes short of 4 GiB. The exact counts below, 4 and 2, can therefore only come from the fixed
  // layout.
  quavtrac::store<std::uint32_t>(comp_offset_slot(h, 0), 12345);
  quavtrac::store<std::uint32_t>(comp_offset_slot(h, 1), 0xFFFFFFF0u);

  for (const auto& [ring, count] : {std::pair{"98", 4u}, std::pair{"99", 2u}}) {
    const ToolRun r = run_tool({"show", "--ring", ring, "--format", "jsonl"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Trace:"), std::string::npos) << r.out;
    EXPECT_EQ(json_lines(r.out).size(), count) << "read at the place of the layout";
    EXPECT_NE(r.err.find("compOffset"), std::string::npos) << r.err;
  }
  // Checked after both runs, so neither of them wrote to the shared slots.
  EXPECT_EQ(quavtrac::load<std::uint32_t>(comp_offset_slot(h, 0)), 12345u);
  EXPECT_EQ(quavtrac::load<std::uint32_t>(comp_offset_slot(h, 1)), 0xFFFFFFF0u);
}

}  // namespace
