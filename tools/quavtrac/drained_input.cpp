// Drained files read back: several inputs, standard input, rotated sets, and
// the parser of their lines.  See drained_input.hpp.
#include "drained_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "tool.hpp"

namespace qtool {

using json = nlohmann::ordered_json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `n` decimal digits at line[at]; false when they are not there.
bool read_decimal(const std::string& line, std::size_t at, std::size_t n, std::int64_t& out) {
  if (at + n > line.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(line[at + i])) return false;
    out = out * 10 + (line[at + i] - '0');
  }
  return true;
}

// 8 to 16 hexadecimal digits at line[at], ended by `stop`; the low 32 bits,
// sign-extended.  Advances `at` past the stop character.
bool read_id(const std::string& line, std::size_t& at, char stop, std::int64_t& out) {
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (; at + n < line.size() && hex_value(line[at + n]) >= 0; ++n) {
    if (n == 16) return false;
    v = v << 4 | static_cast<unsigned>(hex_value(line[at + n]));
  }
  if (n < 8 || at + n >= line.size() || line[at + n] != stop) return false;
  at += n + 1;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

// "PPPPPPPP:TTTTTTTT text" at line[at].
bool read_ids_and_text(const std::string& line, std::size_t at, Record& r) {
  if (!read_id(line, at, ':', r.pid) || !read_id(line, at, ' ', r.tid)) return false;
  r.text = unescape_text(std::string_view(line).substr(at));
  return true;
}

std::string hex_decode(const std::string& hex, bool& ok) {
  std::string out;
  ok = hex.size() % 2 == 0;
  for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    ok = hi >= 0 && lo >= 0;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The drain's note after a truncation of its file: "the file was truncated
// by another program: the last N bytes written are written again".
bool read_rewrite_note(std::string_view text, std::uint64_t& bytes) {
  constexpr std::string_view head = "the file was truncated by another program: the last ";
  constexpr std::string_view tail = " bytes written are written again";
  if (text.size() <= head.size() + tail.size() || text.substr(0, head.size()) != head ||
      text.substr(text.size() - tail.size()) != tail)
    return false;
  const std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (digits.size() > 19) return false;
  bytes = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return false;
    bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

ParsedLine DrainedLineParser::parse(const std::string& line) {
  ParsedLine p;
  Record& r = p.record;
  auto entry = [&]() -> ParsedLine& {
    r.ring = r.ring.empty() ? "main" : r.ring;
    p.kind = ParsedLine::Kind::Entry;
    last_ts_ = epoch_us(r.sec, r.usec).value_or(last_ts_);
    return p;
  };

  if (!line.empty() && line[0] == '{') {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return p;
    auto integer = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
    auto string = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    if (j.contains("lost") && j["lost"].is_number_unsigned() && integer("ts_us")) {
      p.kind = ParsedLine::Kind::Lost;
      p.lost = j["lost"].get<std::uint64_t>();
      p.lost_at_least = j.contains("lost_at_least") && j["lost_at_least"].is_boolean() &&
                        j["lost_at_least"].get<bool>();
      p.lost_ts_us = j["ts_us"].get<std::int64_t>();
      return p;
    }
    if (!integer("ts_us") || !string("text") || !integer("pid") || !integer("tid")) {
      if (string("note") && !j.contains("text") && !j.contains("lost"))
        p.rewrite_note = read_rewrite_note(j["note"].get<std::string>(), p.rewritten);
      return p;
    }
    const std::int64_t us = j["ts_us"].get<std::int64_t>();
    r.sec = us / 1'000'000;
    r.usec = us % 1'000'000;
    r.pid = j["pid"].get<std::int64_t>();
    r.tid = j["tid"].get<std::int64_t>();
    r.text = j["text"].get<std::string>();
    if (string("text_hex")) {
      bool ok = false;
      std::string bytes = hex_decode(j["text_hex"].get<std::string>(), ok);
      if (ok) r.text = std::move(bytes);
    }
    r.ring = string("ring") ? j["ring"].get<std::string>() : "main";
    if (string("process")) r.process = j["process"].get<std::string>();
    if (string("host")) r.host = j["host"].get<std::string>();
    return entry();
  }

  // The fetched line: "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text".
  if (line.size() > 18 && line[10] == '.' && line[17] == ' ' && read_decimal(line, 0, 10, r.sec) &&
      read_decimal(line, 11, 6, r.usec) && read_ids_and_text(line, 18, r))
    return entry();

  // An ISO 8601 stamp, or the printed line's local "%F@%T", then ".UUUUUU"
  // (part of the ISO stamp), the ids and the text.
  const std::size_t blank = line.find(' ');
  if (blank != std::string::npos && blank >= 19 && line.size() > 10 && line[4] == '-' &&
      line[7] == '-') {
    std::string stamp = line.substr(0, blank);
    if (stamp[10] == '@') {
      stamp[10] = 'T';  // the printed line: local time without an offset
    } else if (stamp[10] != 'T') {
      stamp.clear();
    }
    if (!stamp.empty()) {
      try {
        const std::int64_t us = parse_time_arg(stamp, 0);
        r.sec = us / 1'000'000;
        r.usec = us % 1'000'000;
        if (read_ids_and_text(line, blank + 1, r)) return entry();
      } catch (const Error&) {
      }
    }
  }

  // "N entries lost" or "N or more entries lost".
  std::int64_t n = 0;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 20 && is_digit(line[digits])) ++digits;
  if (digits > 0 && digits <= 19 && read_decimal(line, 0, digits, n)) {
    const std::string rest = line.substr(digits);
    if (rest == " entries lost" || rest == " or more entries lost") {
      p.kind = ParsedLine::Kind::Lost;
      p.lost = static_cast<std::uint64_t>(n);
      p.lost_at_least = rest == " or more entries lost";
      p.lost_ts_us = last_ts_;
    }
    return p;
  }
  p.rewrite_note = read_rewrite_note(line, p.rewritten);
  return p;
}

namespace {

namespace fs = std::filesystem;

// Rotated files are numbered from 1; a number of more than six digits is
// not one a drain wrote.
constexpr std::uint32_t kMostRotated = 999999;

// The number N of a name BASE.N or BASE.N.<compression>, 0 when the name is
// neither; `compressed` tells which.
std::uint32_t rotated_number(std::string_view name, std::string_view base, bool& compressed) {
  compressed = false;
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return 0;
  std::string_view rest = name.substr(base.size() + 1);
  std::uint32_t n = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    if (digits == 6) return 0;
    n = n * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
  }
  if (digits == 0 || rest[0] == '0') return 0;
  rest.remove_prefix(digits);
  if (rest.empty()) return n;
  for (std::string_view z : {".gz", ".xz", ".bz2", ".zst", ".lz4"})
    if (rest == z) {
      compressed = true;
      return n;
    }
  return 0;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

struct Member {
  std::string path;
  bool compressed = false;
};

// The rotated members of `path`'s set by number: the plain file, or a
// compressed one when there is no plain one.
std::map<std::uint32_t, Member> rotated_members(const std::string& path) {
  std::map<std::uint32_t, Member> found;
  const fs::path p(path);
  const std::string base = p.filename().string();
  if (base.empty()) return found;
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // An unreadable directory: the members can still be opened by name.
    for (std::uint32_t n = 1; n <= kMostRotated; ++n) {
      const std::string member = path + "." + std::to_string(n);
      if (!is_file(member)) break;
      found[n] = Member{member, false};
    }
    return found;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    bool compressed = false;
    const std::string name = it->path().filename().string();
    const std::uint32_t n = rotated_number(name, base, compressed);
    if (n == 0) continue;
    const std::string member = (p.has_parent_path() ? (p.parent_path() / name).string() : name);
    if (!compressed || found.count(n) == 0) found[n] = Member{member, compressed};
  }
  return found;
}

}  // namespace

DrainedFileSet expand_drained_inputs(const std::vector<std::string>& inputs) {
  DrainedFileSet set;
  std::set<std::pair<dev_t, ino_t>> seen;
  bool stdin_named = false;
  // Each file once, at its first place.
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    }
    set.files.push_back(DrainedFile{path, path});
  };
  for (const std::string& input : inputs) {
    if (input == "-") {
      if (stdin_named) throw Error(kExitUsage, "standard input (-) can be read only once");
      stdin_named = true;
      set.files.push_back(DrainedFile{"-", "standard input"});
      continue;
    }
    const std::map<std::uint32_t, Member> members = rotated_members(input);
    const bool live = is_file(input);
    if (!live && members.empty()) {
      errno = ENOENT;
      throw Error(kExitFailure, errno_text("cannot open " + input));
    }
    const std::uint32_t highest = members.empty() ? 0 : members.rbegin()->first;
    for (std::uint32_t n = highest; n >= 1; --n) {
      const auto it = members.find(n);
      const std::string plain = input + "." + std::to_string(n);
      if (it == members.end()) {
        set.holes.push_back({plain, "missing from the rotated set of " + input, set.files.size()});
      } else if (it->second.compressed) {
        set.holes.push_back(
            {it->second.path, "compressed: not read (decompress it to read it)", set.files.size()});
      } else {
        add(it->second.path);
      }
    }
    if (live) add(input);
  }
  return set;
}

DrainedFileSet open_drained_inputs(const std::vector<std::string>& inputs) {
  DrainedFileSet set = expand_drained_inputs(inputs);
  for (const DrainedFileSet::Hole& hole : set.holes)
    std::fprintf(stderr, "quavtrac: %s: %s\n", hole.file.c_str(), hole.what.c_str());
  return set;
}

std::string DrainedLine::where() const {
  return (file != nullptr ? file->name : std::string("?")) + ":" + std::to_string(number);
}

DrainedReader::DrainedReader(const DrainedFileSet& set) : set_(set) {
  for (const DrainedFile& f : set_.files) {
    if (f.path == "-") {
      fds_.push_back(-1);
      continue;
    }
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int saved = fd < 0 ? errno : EISDIR;
      if (fd >= 0) ::close(fd);
      for (const int open : fds_)
        if (open >= 0) ::close(open);
      errno = saved;
      throw Error(kExitFailure, errno_text("cannot open " + f.path));
    }
    // A FIFO was opened without waiting for a writer; it is read blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fds_.push_back(fd);
  }
}

DrainedReader::~DrainedReader() {
  for (const int fd : fds_)
    if (fd >= 0) ::close(fd);
}

// Reads one more chunk of the current file into buffer_; false at its end.
bool DrainedReader::read_more() {
  const int fd = fds_[index_] < 0 ? STDIN_FILENO : fds_[index_];
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(kExitFailure, errno_text("cannot read " + set_.files[index_].name));
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// The next line of the current file into line_; false at its end.
bool DrainedReader::read_line() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n', at_);
    if (nl != std::string::npos) {
      line_.assign(buffer_, at_, nl - at_);
      line_ended_ = true;
      at_ = nl + 1;
      return true;
    }
    if (eof_) {
      if (at_ >= buffer_.size()) return false;
      line_.assign(buffer_, at_);  // a last line without its newline
      line_ended_ = false;
      at_ = buffer_.size();
      return true;
    }
    buffer_.erase(0, at_);
    at_ = 0;
    read_more();
  }
}

namespace {

// A drain writes again at most the last 16 MiB; a note that says more is
// held to that.
constexpr std::size_t kRewriteMost = std::size_t{16} << 20;

}  // namespace

void DrainedReader::remember(std::string_view line) {
  history_.append(line);
  history_ += '\n';
  if (history_.size() <= 2 * kRewriteMost) return;
  // Cut at a line's start, so that every suffix compared begins one.
  const std::size_t nl = history_.find('\n', history_.size() - kRewriteMost - 1);
  history_.erase(0, nl == std::string::npos ? history_.size() : nl + 1);
}

// After a truncation note: the longest k <= `rewritten` bytes such that the
// k bytes after the note are whole lines and the last k bytes read before it.
// The last line before the note must end them, so only the lines after the
// note equal to it are tried, longest first.  A tally of the bytes compared
// keeps a forged input from making the search quadratic: past it nothing is
// skipped (lines read twice rather than one lost).
void DrainedReader::skip_repeat(std::uint64_t rewritten) {
  const std::size_t most =
      static_cast<std::size_t>(std::min<std::uint64_t>({rewritten, kRewriteMost, history_.size()}));
  if (most == 0) return;
  while (buffer_.size() - at_ < most && !eof_) read_more();
  const std::string_view before(history_);
  const std::string_view after =
      std::string_view(buffer_).substr(at_, std::min(most, buffer_.size() - at_));
  const std::size_t last_start =
      before.size() < 2 ? 0 : before.rfind('\n', before.size() - 2) + 1;  // npos + 1 == 0
  const std::string_view last = before.substr(last_start);
  std::vector<std::size_t> ends;  // of the lines after the note that equal `last`
  for (std::size_t at = 0; at < after.size();) {
    const std::size_t nl = after.find('\n', at);
    if (nl == std::string_view::npos) break;
    if (nl + 1 - at == last.size() && after.compare(at, last.size(), last) == 0)
      ends.push_back(nl + 1);
    at = nl + 1;
  }
  std::uint64_t compared = 0;
  std::size_t k = 0;
  for (std::size_t i = ends.size(); i-- > 0 && compared <= 4 * kRewriteMost;) {
    const std::size_t n = ends[i];
    const std::size_t from = before.size() - n;
    compared += n;
    if ((from == 0 || before[from - 1] == '\n') &&
        before.compare(from, n, after.substr(0, n)) == 0) {
      k = n;
      break;
    }
  }
  if (k == 0) return;
  const auto lines = static_cast<std::uint64_t>(
      std::count(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(k), '\n'));
  number_ += lines;
  at_ += k;
}

bool DrainedReader::next(DrainedLine& out) {
  for (;;) {
    if (index_ >= fds_.size()) return false;
    // Across a hole of a rotated set nothing before it is known to be
    // what the next file repeats.
    for (; hole_ < set_.holes.size() && set_.holes[hole_].before <= index_; ++hole_)
      history_.clear();
    if (read_line()) break;
    if (fds_[index_] >= 0) ::close(fds_[index_]);
    fds_[index_] = -2;  // done (not standard input)
    ++index_;
    number_ = 0;
    buffer_.clear();
    at_ = 0;
    eof_ = false;
  }
  ++number_;
  out.parsed = parser_.parse(line_);
  out.raw = line_;
  out.file = &set_.files[index_];
  out.number = number_;
  if (out.parsed.kind == ParsedLine::Kind::Other && !line_.empty()) ++other_;
  // What came before is the drain's own stream: neither its notes nor what
  // it wrote again are part of it (a second truncation soon after the first
  // writes again what the drain wrote, not the first rewrite).  A last line
  // without its newline was cut short (a copy taken while the drain wrote
  // it): no rewrite repeats it, so it is left out too.
  if (out.parsed.rewrite_note)
    skip_repeat(out.parsed.rewritten);
  else if (line_ended_)
    remember(line_);
  return true;
}

}  // namespace qtool
