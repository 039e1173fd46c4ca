// quavtrac show and quavtrac component: a snapshot of one ring, filtered.
// Reading takes nothing from anybody: the ring is copied, never changed
// (but by `component --clear`).
#include <algorithm>

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

int run_show(const ShowOptions& o) {
  const Segment s = open_segment();
  RingCopy copy = snapshot_ring(s.h, o.ring, o.clear);
  const std::vector<EntryView> all = copy.entries();

  std::vector<Record> shown;
  for (const EntryView& e : all)
    if (o.filter.matches(e)) shown.push_back(to_record(e, copy.name));
  if (o.sort)
    std::stable_sort(shown.begin(), shown.end(), [](const Record& a, const Record& b) {
      return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
    });
  std::size_t first = 0;
  if (o.lines != 0 && shown.size() > o.lines) first = shown.size() - o.lines;

  StdoutStream out;
  if (o.pager) out.start_pager();
  for (std::size_t i = first; i < shown.size() && !out.closed(); ++i)
    out.write(format_record(shown[i], o.out));
  out.finish();
  return kExitOk;
}

}  // namespace qtool
