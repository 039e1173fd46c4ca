// Fuzz target for the core file reader of quavtrac core: the input is the
// core file itself.
//
// The input is copied into a heap allocation of exactly its size, so that a
// read one byte past the file is an overrun AddressSanitizer reports.  A
// core the reader refuses must be refused with the tool's Error, never by a
// crash.  Every private buffer it reports must be a sound head (the size of
// the private buffer, begin and end within it) whose ring bytes were all in
// the file, and the library's walk over a copy of it must keep every entry
// inside the ring.  The same bytes are then read as the program whose
// symbols place the buffer, which exercises the symbol table reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "arm.hpp"
#include "core_reader.hpp"
#include "fuzz_support.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "tool.hpp"

namespace {

using namespace quavtrac;

void check_ring(const qtool::CoreRing& r) {
  qtr_fuzz::check(r.bytes.size() == kPrivateRingBytes, "a ring copy of the wrong size");
  qtr_fuzz::check(buf::Size::get(r.bytes.data()) == XTR_PRIVATE_BUFFER_SIZE,
                  "a candidate with another size");
  qtr_fuzz::check(r.begin <= XTR_PRIVATE_BUFFER_SIZE && r.end <= XTR_PRIVATE_BUFFER_SIZE,
                  "a candidate with offsets outside its ring");
  std::unique_ptr<byte_t[]> data(new byte_t[XTR_PRIVATE_BUFFER_SIZE + 2]);
  std::memcpy(data.get(), r.bytes.data() + buf::kData, XTR_PRIVATE_BUFFER_SIZE + 2);
  std::uint32_t begin = r.begin;
  std::uint32_t end = r.end;
  const RingRef ref{data.get(),
                    XTR_PRIVATE_BUFFER_SIZE,
                    reinterpret_cast<byte_t*>(&begin),
                    reinterpret_cast<byte_t*>(&end),
                    nullptr,
                    0};
  walk_ring(ref, Reader::FetchPidTid, [](const EntryView& e) {
    qtr_fuzz::check(e.length >= XTR_ENTRY_OVERHEAD && e.pos + e.length <= XTR_PRIVATE_BUFFER_SIZE,
                    "an entry outside its ring");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    qtr_fuzz::StdoutSink::install();
    return true;
  }();
  (void)once;
  std::unique_ptr<byte_t[]> copy(new byte_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::span<const byte_t> bytes(copy.get(), size);
  qtool::CoreImage img;
  try {
    img = qtool::read_core(bytes);
  } catch (const qtool::Error&) {
    return 0;
  }
  qtr_fuzz::check(img.rings.size() <= 16, "more candidates than the reader copies");
  for (const qtool::CoreRing& r : img.rings) check_ring(r);
  try {
    (void)qtool::private_buffer_address(img, bytes, "fuzz");
  } catch (const qtool::Error&) {
  }
  qtr_fuzz::StdoutSink::clear();
  return 0;
}
