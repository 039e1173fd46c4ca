// The filter of the reading commands: pid, tid, component, class, time and
// text pattern.
#include "output.hpp"

#include <cstring>

#include "segment.hpp"
#include "tool.hpp"

namespace qtool {

// Only the entry's own fields: no process-name look-up for an entry that
// may be left out.
bool Filter::matches(const EntryView& e) const { return matches(entry_fields(e)); }

// The tests are joined by AND, and a criterion left unset passes every record. The regular
// expression runs last, so only records that passed the cheaper tests pay for it.
bool Filter::matches(const Record& r) const {
  // The ids are 32-bit values stored sign-extended; the low 32 bits decide.
  if (pid && static_cast<std::int32_t>(r.pid) != *pid) return false;
  if (tid && static_cast<std::int32_t>(r.tid) != *tid) return false;
  const std::string_view text = r.text;
  // With all four bits set the class is not looked at, so a text too short to hold a class letter
  // passes; under any narrower mask it is rejected.
  if (classes != 0xF) {
    const int c = text.size() > quavtrac::kClassAt
                      ? quavtrac::class_index(static_cast<unsigned char>(text[quavtrac::kClassAt]))
                      : -1;
    if (c < 0 || (classes & (1u << c)) == 0) return false;
  }
  if (!component.empty()) {
    // A prefix match: "AB" also selects a tag that begins "ABC".
    const std::string_view tag = text.substr(0, std::min(quavtrac::kTagChars, text.size()));
    if (tag.substr(0, component.size()) != component) return false;
  }
  // Both bounds are inclusive. A stamp that epoch_us cannot convert fails only when a bound is
  // set.
  if (since_us || until_us) {
    const std::optional<std::int64_t> ts = epoch_us(r.sec, r.usec);
    if (!ts) return false;
    if (since_us && *ts < *since_us) return false;
    if (until_us && *ts > *until_us) return false;
  }
  if (grep && ::regexec(grep.get(), r.text.c_str(), 0, nullptr, 0) != 0) return false;
  return true;
}

unsigned parse_class_list(const std::string& list) {
  unsigned mask = 0;
  std::size_t start = 0;
  // `<=` gives a trailing comma its empty last item: "T," has size 2, start becomes 2, and the
  // empty item throws. An empty list throws likewise.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(start, comma - start);
    const int c = item.size() == 1 ? quavtrac::class_index(static_cast<unsigned char>(
                                         std::toupper(static_cast<unsigned char>(item[0]))))
                                   : -1;
    if (c < 0)
      throw Error(kExitUsage, "--class: \"" + item + "\" is not a class letter (T, F, D or L)");
    mask |= 1u << c;
    start = comma + 1;
  }
  return mask;
}

// A pattern without capitals ignores case: "error" finds "ERROR", "Error" does not.
std::shared_ptr<const regex_t> compile_grep(const std::string& pattern) {
  bool upper = false;
  for (char c : pattern) upper = upper || std::isupper(static_cast<unsigned char>(c));
  auto* re = new regex_t;
  const int rc = ::regcomp(re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | (upper ? 0 : REG_ICASE));
  if (rc != 0) {
    char msg[256];
    ::regerror(rc, re, msg, sizeof msg);
    delete re;
    throw Error(kExitUsage, "--grep: " + std::string(msg));
  }
  // Copies of a filter share one compiled pattern; the last frees regcomp's memory, then the
  // struct.
  return std::shared_ptr<const regex_t>(re, [](const regex_t* r) {
    ::regfree(const_cast<regex_t*>(r));
    delete r;
  });
}

}  // namespace qtool
