#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fetch.hpp"
#include "region.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

namespace {
// The text of an entry up to its NUL (a damaged entry may hold one early).
std::string_view text_of(const EntryView& e) {
  return {e.text(), ::strnlen(e.text(), e.text_length())};
}
}  // namespace

bool Filter::matches(const EntryView& e) const { return matches(e.pid(), e.tid(), text_of(e)); }

bool Filter::matches(std::int64_t entry_pid, std::int64_t entry_tid, std::string_view text) const {
  // The ids are 32-bit values stored sign-extended; the low 32 bits decide.
  if (pid && static_cast<std::int32_t>(entry_pid) != *pid) return false;
  if (tid && static_cast<std::int32_t>(entry_tid) != *tid) return false;
  if (classes != 0xF) {
    const int c = text.size() > 7 ? quavtrac::class_index(static_cast<unsigned char>(text[7])) : -1;
    if (c < 0 || (classes & (1u << c)) == 0) return false;
  }
  if (!component.empty()) {
    const std::string_view tag = text.substr(0, std::min<std::size_t>(7, text.size()));
    if (tag.substr(0, component.size()) != component) return false;
  }
  return true;
}

unsigned parse_class_list(const std::string& list) {
  unsigned mask = 0;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(start, comma - start);
    const int c = item.size() == 1
                      ? quavtrac::class_index(static_cast<unsigned char>(
                            std::toupper(static_cast<unsigned char>(item[0]))))
                      : -1;
    if (c < 0)
      throw Error(kExitUsage, "--class: \"" + item + "\" is not a class letter (T, F, D or L)");
    mask |= 1u << c;
    start = comma + 1;
  }
  return mask;
}

Record to_record(const EntryView& e, RingName ring) {
  Record r;
  r.pid = e.pid();
  r.tid = e.tid();
  r.sec = e.sec();
  r.usec = e.usec();
  r.text = std::string(text_of(e));
  r.ring = std::string(ring_label(ring));
  return r;
}

std::string component_of(std::string_view text) {
  std::string tag(text.substr(0, std::min<std::size_t>(7, text.size())));
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  return tag;
}

std::string class_of(std::string_view text) {
  return text.size() > 7 ? std::string(1, text[7]) : std::string();
}

std::optional<std::int64_t> epoch_us(std::int64_t sec, std::int64_t usec) {
  std::int64_t us = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000}, &us)) return std::nullopt;
  if (__builtin_add_overflow(us, usec, &us)) return std::nullopt;
  return us;
}

std::optional<std::string> iso8601(std::int64_t ts_us) {
  std::int64_t sec = ts_us / 1'000'000;
  std::int64_t frac = ts_us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    sec -= 1;
  }
  const auto t = static_cast<std::time_t>(sec);
  std::tm tmv{};
  if (::gmtime_r(&t, &tmv) == nullptr) return std::nullopt;
  if (tmv.tm_year < -1900 || tmv.tm_year > 9999 - 1900) return std::nullopt;
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
  if (n == 0) return std::nullopt;
  std::snprintf(stamp + n, sizeof stamp - n, ".%06ldZ", static_cast<long>(frac));
  return std::string(stamp);
}

nlohmann::ordered_json entry_json(const Record& r) {
  nlohmann::ordered_json j;
  const std::optional<std::int64_t> us = epoch_us(r.sec, r.usec);
  const std::optional<std::string> iso = us ? iso8601(*us) : std::nullopt;
  j["time"] = iso ? nlohmann::ordered_json(*iso) : nlohmann::ordered_json(nullptr);
  j["ts_us"] = us ? nlohmann::ordered_json(*us) : nlohmann::ordered_json(nullptr);
  j["pid"] = r.pid;
  j["tid"] = r.tid;
  j["component"] = component_of(r.text);
  j["class"] = class_of(r.text);
  j["text"] = r.text;
  j["ring"] = r.ring;
  return j;
}

std::string json_line(const nlohmann::ordered_json& j) {
  std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  s += '\n';
  return s;
}

std::string format_entry(const EntryView& e, RingName ring, const OutputOptions& o) {
  if (o.format == Format::Jsonl) return json_line(entry_json(to_record(e, ring)));
  if (o.format == Format::JournalExport) return journal_export_entry(e);
  if (!o.local_time) {
    std::string line(e.line_size(), '\0');
    const std::uint32_t n = quavtrac::write_fetched_line(e, line.data(), line.size());
    line.resize(n);
    if (!line.empty()) line.back() = '\n';  // the line's NUL
    return line;
  }
  // The printed line of the component print with its local date and time.
  char stamp[24] = {};
  const auto t = static_cast<std::time_t>(e.sec());
  std::tm tmv{};
  if (::localtime_r(&t, &tmv) == nullptr || std::strftime(stamp, 20, "%F@%T", &tmv) == 0)
    std::snprintf(stamp, sizeof stamp, "%010lu", static_cast<unsigned long>(e.sec()));
  char head[80];
  std::snprintf(head, sizeof head, "%19s.%06lu %08lX:%08lX ", stamp,
                static_cast<unsigned long>(e.usec()), static_cast<unsigned long>(e.pid()),
                static_cast<unsigned long>(e.tid()));
  std::string line(head);
  line += text_of(e);
  line += '\n';
  return line;
}

std::string format_lost(std::uint32_t n, const OutputOptions& o) {
  const std::string text = std::to_string(n) + " entries lost";
  if (o.format == Format::JournalExport) return journal_export_loss(n, now_us());
  if (o.format == Format::Jsonl) {
    nlohmann::ordered_json j;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::optional<std::int64_t> us = epoch_us(now.tv_sec, now.tv_nsec / 1000);
    const std::optional<std::string> iso = us ? iso8601(*us) : std::nullopt;
    j["time"] = iso ? nlohmann::ordered_json(*iso) : nlohmann::ordered_json(nullptr);
    j["ts_us"] = us ? nlohmann::ordered_json(*us) : nlohmann::ordered_json(nullptr);
    j["lost"] = n;
    j["text"] = text;
    j["ring"] = "main";
    return json_line(j);
  }
  if (o.decorate) return "\x1b[1;31m" + text + "\x1b[0m\n";
  return text + "\n";
}

bool write_stdout(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    return false;
  return std::ferror(stdout) == 0;
}

// ---- output files ------------------------------------------------------------------

OutputFile::OutputFile(std::string path, std::uint64_t max_size, unsigned keep, bool truncate)
    : path_(std::move(path)), max_size_(max_size), keep_(keep) {
  open(false, truncate);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::open(bool exclusive, bool truncate) {
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; the type
  // check then refuses anything but a regular file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  flags |= exclusive ? O_EXCL : 0;
  flags |= truncate ? O_TRUNC : O_APPEND;
  const int fd = ::open(path_.c_str(), flags, 0640);
  if (fd < 0) throw Error(kExitFailure, errno_text("cannot open " + path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(kExitFailure, path_ + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void OutputFile::line(std::string_view text) {
  if (max_size_ != 0 && size_ != 0 && size_ + text.size() > max_size_) rotate();
  pending_ += text;
  size_ += text.size();
}

void OutputFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(kExitFailure, errno_text("cannot write " + path_));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputFile::flush() {
  write_all(pending_);
  pending_.clear();
}

void OutputFile::sync() {
  flush();
  ::fsync(fd_);
}

void OutputFile::rotate() {
  sync();
  ::close(fd_);
  fd_ = -1;
  auto name = [&](unsigned i) { return path_ + "." + std::to_string(i); };
  // rename() and unlink() act on the names themselves, never through a link.
  if (keep_ == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + path_));
  } else {
    if (::unlink(name(keep_).c_str()) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + name(keep_)));
    for (unsigned i = keep_; i > 1; --i) {
      if (::rename(name(i - 1).c_str(), name(i).c_str()) != 0 && errno != ENOENT)
        throw Error(kExitFailure, errno_text("cannot rename " + name(i - 1)));
    }
    if (::rename(path_.c_str(), name(1).c_str()) != 0)
      throw Error(kExitFailure, errno_text("cannot rename " + path_));
  }
  open(true, false);
}

}  // namespace qtool
