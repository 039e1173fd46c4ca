// The output of a private buffer read post mortem, shared by quavtrac core
// and quavtrac private show.
#include "ring_print.hpp"

#include <utility>
#include <vector>

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

using quavtrac::byte_t;
namespace buf = quavtrac::buf;

RingPrintOptions PrintArgs::options() const {
  RingPrintOptions r = o;
  r.filter = filter.filter();
  r.out.format = r.format;
  return r;
}

RingCopy private_ring_copy(const byte_t* ring) {
  RingCopy copy;
  copy.name = RingName::Private;
  copy.cap = XTR_PRIVATE_BUFFER_SIZE;
  copy.data.assign(ring + buf::kData, ring + quavtrac::kPrivateRingBytes);
  copy.begin = buf::Begin::get(ring);
  copy.end = buf::End::get(ring);
  return copy;
}

int print_ring(RingCopy& copy, const RingPrintOptions& o) {
  const std::vector<EntryView> all = copy.entries();
  std::vector<Record> shown;
  for (const EntryView& e : all) {
    if (!o.filter.matches(e)) continue;
    Record r = to_record(e, copy.name);
    // The writer is gone: a process of that id now is another one.
    r.process = static_cast<std::int32_t>(r.pid) == o.writer_pid ? o.writer_name : "";
    shown.push_back(std::move(r));
  }
  if (o.last != 0 && shown.size() > o.last)
    shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(o.last));

  if (o.format == "chrome") {
    export_records(shown, "");
    return kExitOk;
  }
  StdoutStream out;
  for (std::size_t i = 0; i < shown.size() && !out.closed(); ++i)
    out.write(format_record(shown[i], o.out));
  out.finish();
  return kExitOk;
}

}  // namespace qtool
