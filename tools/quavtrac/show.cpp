// quavtrac show and quavtrac component: a snapshot of one ring, filtered.
#include <cerrno>
#include <cstdio>

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

int run_show(const ShowOptions& o) {
  const Segment s = open_segment();
  RingCopy copy = snapshot_ring(s.h, o.ring, o.clear);
  const std::vector<EntryView> all = copy.entries();

  std::vector<const EntryView*> shown;
  for (const EntryView& e : all)
    if (o.filter.matches(e)) shown.push_back(&e);
  std::size_t first = 0;
  if (o.last != 0 && shown.size() > o.last) first = shown.size() - o.last;

  std::string out;
  for (std::size_t i = first; i < shown.size(); ++i) {
    out += format_entry(*shown[i], copy.name, o.out);
    if (out.size() >= 1 << 16) {
      if (!write_stdout(out)) break;
      out.clear();
    }
  }
  if (!write_stdout(out) || std::fflush(stdout) != 0) {
    if (errno == EPIPE) return kExitOk;  // the reader has seen enough
    throw Error(kExitFailure, errno_text("cannot write the output"));
  }
  return kExitOk;
}

}  // namespace qtool
