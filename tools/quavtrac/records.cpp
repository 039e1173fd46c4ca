// Records: the fields of an entry that every output form shows, with the
// writer's process name and this host.
#include "output.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "fetch.hpp"
#include "region.hpp"
#include "segment.hpp"

namespace qtool {

namespace {
// The text of an entry up to its NUL (a damaged entry may hold one early),
// never beyond its length.
std::string_view text_of(const EntryView& e) {
  return {e.text(), ::strnlen(e.text(), e.text_length())};
}
}  // namespace

std::string process_name(std::int64_t pid) {
  struct Known {
    std::string name;
    std::int64_t seen_us;
  };
  static std::map<std::int64_t, Known> cache;
  const std::int64_t now = now_us();
  if (const auto it = cache.find(pid); it != cache.end() && now - it->second.seen_us < 10'000'000)
    return it->second.name;
  std::string name;
  if (pid > 0 && pid <= 0x7FFFFFFF) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      char b[64] = {};
      if (std::fgets(b, sizeof b, f) != nullptr) name = b;
      std::fclose(f);
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
  }
  if (cache.size() > 4096) cache.clear();
  cache[pid] = Known{name, now};
  return name;
}

const std::string& host_name() {
  static const std::string host = [] {
    char b[256] = {};
    if (::gethostname(b, sizeof b - 1) != 0) return std::string();
    return std::string(b);
  }();
  return host;
}

Record entry_fields(const EntryView& e) {
  Record r;
  r.pid = e.pid();
  r.tid = e.tid();
  r.sec = e.sec();
  r.usec = e.usec();
  r.text = std::string(text_of(e));
  return r;
}

Record to_record(const EntryView& e, RingName ring) {
  Record r = entry_fields(e);
  r.ring = std::string(ring_label(ring));
  r.process = process_name(static_cast<std::int32_t>(r.pid));
  r.host = host_name();
  return r;
}

std::string component_of(std::string_view text) {
  std::string tag(text.substr(0, std::min(quavtrac::kTagChars, text.size())));
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  return tag;
}

std::string class_of(std::string_view text) {
  return text.size() > quavtrac::kClassAt ? std::string(1, text[quavtrac::kClassAt])
                                          : std::string();
}

}  // namespace qtool
