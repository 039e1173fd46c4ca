#include "ship.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "region.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string read_comm(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7FFFFFFF) return {};
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld/comm", static_cast<long long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

constexpr const char* kLevelNames[8] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};

int parse_level(const std::string& word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '7') return word[0] - '0';
  for (int i = 0; i < 8; ++i)
    if (word == kLevelNames[i]) return i;
  if (word == "error") return 3;
  if (word == "warn") return 4;
  return -1;
}

}  // namespace

const std::string& ProcessNames::of(std::int64_t pid) {
  // A small direct-mapped cache: a name is looked up again after a few
  // seconds, so a pid that was reused soon shows its new owner.
  Slot& s = slots_[static_cast<std::uint64_t>(pid) % slots_.size()];
  const std::int64_t now = monotonic_ms();
  if (s.pid != pid || now - s.checked_ms > 5000) {
    s.pid = pid;
    s.checked_ms = now;
    s.name = read_comm(pid);
  }
  return s.name;
}

ShipEntry ship_entry(std::int64_t sec, std::int64_t usec, std::int64_t pid, std::int64_t tid,
                     std::string_view text) {
  ShipEntry s;
  s.sec = sec;
  s.usec = usec;
  s.pid = pid;
  s.tid = tid;
  s.text = text;
  std::string_view tag = text.substr(0, std::min<std::size_t>(7, text.size()));
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  s.component = tag;
  if (text.size() > 7) {
    s.cls = text[7];
    s.message = text.substr(8);
    if (!s.message.empty() && s.message.front() == ':') s.message.remove_prefix(1);
  }
  return s;
}

ShipEntry ship_entry(const EntryView& e, ProcessNames& names) {
  const std::string_view text(e.text(), ::strnlen(e.text(), e.text_length()));
  ShipEntry s = ship_entry(e.sec(), e.usec(), e.pid(), e.tid(), text);
  s.process_name = names.of(e.pid());
  return s;
}

int PriorityMap::of(char cls) const {
  const int c = quavtrac::class_index(static_cast<unsigned char>(cls));
  return c < 0 ? other : level[c];
}

PriorityMap parse_priority_map(const std::string& spec) {
  PriorityMap m;
  std::size_t start = 0;
  while (start < spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(start, comma - start);
    const auto eq = item.find('=');
    const std::string cls = item.substr(0, eq == std::string::npos ? 0 : eq);
    const int level = eq == std::string::npos ? -1 : parse_level(item.substr(eq + 1));
    const int c = cls.size() == 1 ? quavtrac::class_index(static_cast<unsigned char>(
                                        std::toupper(static_cast<unsigned char>(cls[0]))))
                                  : -1;
    if (level < 0 || (c < 0 && cls != "*"))
      throw Error(kExitUsage, "--priority: \"" + item +
                                  "\" is not CLASS=LEVEL (T, F, D, L or *; a syslog level name "
                                  "or 0 to 7)");
    (c < 0 ? m.other : m.level[c]) = level;
    start = comma + 1;
  }
  return m;
}

const char* priority_name(int level) {
  return level >= 0 && level < 8 ? kLevelNames[level] : "notice";
}

void add_ship_options(CLI::App* app, ShipOptions& o, bool drain) {
  app->add_option("--priority", o.priority,
                  "Journal priority (and OTLP severity) per class, e.g. T=info,F=err,D=debug,L=debug")
      ->type_name("CLASS=LEVEL,...");
  if (!drain) return;
  app->add_option("--to", o.to, "Ship to the system journal or to an OTLP/HTTP collector")
      ->type_name("journal|otlp=URL");
  app->add_option("--header", o.headers, "OTLP: an HTTP header sent with every request")
      ->type_name("'NAME: VALUE'");
  app->add_option("--header-file", o.header_file,
                  "OTLP: headers read from FILE, one a line (keeps secrets off the command line)")
      ->type_name("FILE");
  app->add_option("--batch", o.batch, "OTLP: records per request at most")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app->add_option("--batch-wait", o.batch_wait_ms,
                  "OTLP: longest wait for a batch to fill, in milliseconds")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  app->add_option("--queue", o.queue, "OTLP: records held while the collector is away")
      ->check(CLI::Range(1, 100000000))
      ->capture_default_str();
  app->add_option("--timeout", o.timeout_ms, "OTLP: time limit of one request, in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  app->add_option("--backoff-max", o.backoff_max_ms,
                  "OTLP: longest pause between two attempts, in milliseconds")
      ->check(CLI::Range(10, 3600000))
      ->capture_default_str();
  app->add_option("--linger", o.linger_ms,
                  "OTLP: on exit, how long to go on delivering what is queued, in milliseconds")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  app->add_option("--cacert", o.cacert, "OTLP: CA certificates to verify the collector with")
      ->type_name("FILE");
  app->add_option("--cert", o.cert, "OTLP: client certificate (PEM)")->type_name("FILE");
  app->add_option("--key", o.key, "OTLP: private key of the client certificate")
      ->type_name("FILE");
}

std::unique_ptr<EntrySink> make_ship_sink(const ShipOptions& o) {
  if (o.to == "journal") return make_journal_sink(parse_priority_map(o.priority));
  if (o.to.rfind("otlp=", 0) == 0 && o.to.size() > 5) return make_otlp_sink(o.to.substr(5), o);
  throw Error(kExitUsage, "--to: \"" + o.to + "\" is neither journal nor otlp=URL");
}

std::int64_t now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  const std::size_t left = s.size() - at;
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left <= n) return 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = utf8_sequence(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace qtool
