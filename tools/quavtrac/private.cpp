// quavtrac private list|show|clean: the private buffers that processes keep
// in files (QUILM_TRACE_PRIVATE_DIR), read while the process runs or after
// it crashed or was killed.
//
// A file is untrusted input like a core: it is opened without following a
// link, must be a regular file, and is read (never mapped, so a file cut
// short under us is an error, not a SIGBUS) into a copy that the library's
// walk checks.  A file whose process is alive is read between two reads of
// its append count, again while they differ, so the copy holds no half
// append.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <pwd.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "ipc_info.hpp"
#include "private.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "ring_print.hpp"
#include "tool.hpp"

namespace qtool {

using quavtrac::byte_t;
using quavtrac::load;
namespace trailer = quavtrac::trailer;

namespace {

struct PrivateFile {
  std::string path;
  std::string name;
  int pid = 0;              // from the name
  std::uint64_t start = 0;  // from the name
  std::string program;      // from the trailer
  int parent = 0;
  bool alive = false;  // a process of that id and start time runs
  std::time_t mtime = 0;
  uid_t owner = 0;       // the file's
  std::string mismatch;  // why the file is not that process's buffer, if it is not
};

std::string dir_of(const PrivateOptions& o) {
  if (!o.dir.empty()) return o.dir;
  const char* env = std::getenv("QUILM_TRACE_PRIVATE_DIR");
  return env != nullptr && env[0] != '\0' ? env : "/dev/shm";
}

// "quavtrac-PID-START.ring", or "quavtrac-PID-START-TAG.ring" (16 hex
// digits: the name a process takes when its own is taken): the pid and
// start time, or false.
bool parse_name(const std::string& name, int& pid, std::uint64_t& start) {
  const std::string prefix = quavtrac::kPrivateFilePrefix;
  const std::string suffix = quavtrac::kPrivateFileSuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (const auto tag = mid.rfind('-');
      tag != std::string::npos && mid.size() - tag == 17 && mid.find('-') != tag) {
    if (mid.find_first_not_of("0123456789ABCDEF", tag + 1) != std::string::npos) return false;
    mid.resize(tag);
  }
  const auto dash = mid.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == mid.size()) return false;
  const std::string p = mid.substr(0, dash);
  const std::string s = mid.substr(dash + 1);
  if (p.find_first_not_of("0123456789") != std::string::npos ||
      s.find_first_not_of("0123456789") != std::string::npos || p.size() > 10 || s.size() > 19)
    return false;
  const unsigned long long pv = std::strtoull(p.c_str(), nullptr, 10);
  if (pv == 0 || pv > 0x7FFFFFFF) return false;
  pid = static_cast<int>(pv);
  start = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

// The process `pid` runs, and is the one that started at `start`.
bool is_alive(int pid, std::uint64_t start) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  std::uint64_t ticks = 0;
  return quavtrac::parse_start_time(text, ticks) && ticks == start;
}

// The effective user of process `pid`, from /proc/PID/status.
std::optional<uid_t> process_uid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (f >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

// Why the file cannot be the buffer of the process its name gives: another
// user may make a file of any name and contents in a shared directory, but
// not give it the process's owner.  The file's owner must be the process's
// user (while it runs), and the trailer's pid, start time and user those of
// the name and the file.
std::string check_owner(const PrivateFile& f, const std::vector<byte_t>* bytes) {
  if (f.alive) {
    const auto uid = process_uid(f.pid);
    if (uid && *uid != f.owner)
      return "the file belongs to " + user_text(f.owner) + ", but process " +
             std::to_string(f.pid) + " runs as " + user_text(*uid);
  }
  if (bytes == nullptr) return {};
  const byte_t* t = bytes->data() + quavtrac::kPrivateTrailerOffset;
  if (std::memcmp(t + trailer::kMagic, quavtrac::kPrivateFileMagic,
                  sizeof quavtrac::kPrivateFileMagic) != 0)
    return f.pid != 0 ? "the file has no trailer that names its process" : std::string();
  const auto t_uid = static_cast<uid_t>(load<std::uint32_t>(t + trailer::kUid));
  if (t_uid != f.owner)
    return "the file belongs to " + user_text(f.owner) + ", but its trailer names " +
           user_text(t_uid);
  if (f.pid == 0) return {};
  const int t_pid = load<std::int32_t>(t + trailer::kPid);
  const auto t_start = load<std::uint64_t>(t + trailer::kStartTime);
  if (t_pid != f.pid || t_start != f.start)
    return "its trailer names process " + std::to_string(t_pid) + " started at " +
           std::to_string(t_start) + ", its name process " + std::to_string(f.pid) +
           " started at " + std::to_string(f.start);
  return {};
}

// The bytes of a private file (ring and trailer); throws Error when it is
// not a regular file of at least the ring's size.
std::vector<byte_t> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error(kExitFailure, errno_text("cannot open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(kExitFailure, path + " is not a regular file");
  }
  std::vector<byte_t> bytes(quavtrac::kPrivateFileBytes, 0);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < quavtrac::kPrivateRingBytes)
    throw Error(kExitDamaged, path + " is too short to hold a private buffer (" +
                                  std::to_string(got) + " bytes)");
  if (std::memcmp(bytes.data(), quavtrac::kPrivateEyecatcher,
                  sizeof quavtrac::kPrivateEyecatcher) != 0 ||
      quavtrac::buf::Size::get(bytes.data()) != XTR_PRIVATE_BUFFER_SIZE)
    std::fprintf(stderr, "quavtrac: %s: the head of the private buffer is damaged\n", path.c_str());
  return bytes;
}

// The trailer's append count of the file, read on its own; nullopt when the
// file does not reach it.
std::optional<std::uint64_t> read_appends(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  byte_t raw[8];
  ssize_t n;
  do {
    n = ::pread(fd, raw, sizeof raw,
                static_cast<off_t>(quavtrac::kPrivateTrailerOffset + trailer::kAppends));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof raw)) return std::nullopt;
  return load<std::uint64_t>(raw);
}

// Reads the file.  While its process runs, the process appends to it under a
// lock of its own that no other process can take: the file is read between
// two reads of its append count, again while the count is odd (an append in
// progress) or moves, up to kReadAttempts times; after that the last read is
// used, and the walk repairs what it caught half-written.
constexpr int kReadAttempts = 100;

std::vector<byte_t> read_consistent(const PrivateFile& f) {
  if (!f.alive) return read_file(f.path);
  std::vector<byte_t> bytes;
  std::optional<Error> failed;
  const bool consistent =
      quavtrac::copy_consistent([&] { return read_appends(f.path).value_or(0); },
                                [&] {
                                  try {
                                    bytes = read_file(f.path);
                                    return true;
                                  } catch (const Error& e) {
                                    failed = e;
                                    return false;
                                  }
                                },
                                kReadAttempts);
  if (failed) throw *failed;
  if (!consistent)
    std::fprintf(stderr,
                 "quavtrac: %s: the process was appending throughout %d reads; the last read "
                 "is shown, and what it caught half-written is repaired by the walk\n",
                 f.path.c_str(), kReadAttempts);
  return bytes;
}

void read_trailer(const std::vector<byte_t>& bytes, PrivateFile& f) {
  const byte_t* t = bytes.data() + quavtrac::kPrivateTrailerOffset;
  if (std::memcmp(t + trailer::kMagic, quavtrac::kPrivateFileMagic,
                  sizeof quavtrac::kPrivateFileMagic) != 0)
    return;
  char comm[16] = {};
  std::memcpy(comm, t + trailer::kComm, 15);
  f.program = comm;
  for (char& c : f.program)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  f.parent = load<std::int32_t>(t + trailer::kParentPid);
}

std::vector<PrivateFile> scan(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw Error(kExitFailure, errno_text("cannot open the directory " + dir));
  std::vector<PrivateFile> out;
  while (const dirent* e = ::readdir(d.get())) {
    PrivateFile f;
    f.name = e->d_name;
    if (!parse_name(f.name, f.pid, f.start)) continue;
    f.path = dir + "/" + f.name;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    f.mtime = st.st_mtime;
    f.owner = st.st_uid;
    f.alive = is_alive(f.pid, f.start);
    f.mismatch = check_owner(f, nullptr);
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const PrivateFile& a, const PrivateFile& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.start < b.start;
  });
  return out;
}

std::string stamp_text(std::int64_t sec, std::int64_t usec) {
  const auto us = epoch_us(sec, usec);
  const auto iso = us ? iso8601(*us, true) : std::nullopt;
  return iso ? *iso : "-";
}

// After an empty list: which directory was read and why, and the other
// directories where running processes keep their files (the .ring files in
// /proc/PID/maps that this user may read).
void say_where_else(const PrivateOptions& o, const std::string& dir) {
  const char* env = std::getenv("QUILM_TRACE_PRIVATE_DIR");
  const char* why = !o.dir.empty() ? "--dir"
                    : env != nullptr && env[0] != '\0'
                        ? "$QUILM_TRACE_PRIVATE_DIR"
                        : "the default; QUILM_TRACE_PRIVATE_DIR is not set";
  std::fprintf(stderr, "quavtrac: no private buffer files in %s (%s)\n", dir.c_str(), why);
  std::vector<std::string> others;
  if (DIR* proc = ::opendir("/proc")) {
    std::size_t looked = 0;
    for (dirent* e; (e = ::readdir(proc)) != nullptr && looked < 100000;) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      ++looked;
      std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
      for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const auto base = path.rfind('/');
        const std::string name = path.substr(base + 1);
        int pid = 0;
        std::uint64_t start = 0;
        if (!parse_name(name, pid, start)) continue;
        const std::string where = path.substr(0, base == 0 ? 1 : base);
        if (where != dir && std::find(others.begin(), others.end(), where) == others.end() &&
            others.size() < 16)
          others.push_back(where);
      }
    }
    ::closedir(proc);
  }
  for (const std::string& d : others)
    std::fprintf(stderr,
                 "quavtrac: running processes keep files in %s: quavtrac private --dir %s list\n",
                 d.c_str(), d.c_str());
  if (others.empty())
    std::fprintf(stderr,
                 "quavtrac: a process keeps its buffer in a file only when it runs with "
                 "QUILM_TRACE_PRIVATE_DIR set; look in the directory it was given (for a service: "
                 "systemctl show -p Environment UNIT) with quavtrac private --dir DIR list\n");
}

}  // namespace

int run_private_list(const PrivateOptions& o) {
  const std::string dir = dir_of(o);
  std::string out;
  if (!o.json)
    out =
        "PID       PROGRAM          STATE     OWNER        ENTRIES  NEWEST                       "
        "FILE\n";
  bool listed = false;
  for (PrivateFile& f : scan(dir)) {
    listed = true;
    std::size_t count = 0;
    std::int64_t sec = 0, usec = 0;
    bool readable = true;
    try {
      const std::vector<byte_t> bytes = read_consistent(f);
      read_trailer(bytes, f);
      if (f.mismatch.empty()) f.mismatch = check_owner(f, &bytes);
      RingCopy copy = private_ring_copy(bytes.data());
      const std::vector<EntryView> all = copy.entries();
      count = all.size();
      if (!all.empty()) {
        sec = all.back().sec();
        usec = all.back().usec();
      }
    } catch (const Error& e) {
      std::fprintf(stderr, "quavtrac: %s\n", e.what());
      readable = false;
    }
    if (!f.mismatch.empty())
      std::fprintf(stderr, "quavtrac: %s: not the private buffer of process %d: %s\n",
                   f.path.c_str(), f.pid, f.mismatch.c_str());
    const struct passwd* pw = ::getpwuid(f.owner);
    const std::string owner = pw != nullptr ? pw->pw_name : std::to_string(f.owner);
    if (o.json) {
      nlohmann::ordered_json j;
      j["pid"] = f.pid;
      j["program"] = f.program;
      j["alive"] = f.alive && f.mismatch.empty();
      j["owner"] = owner;
      j["owner_uid"] = f.owner;
      j["verified"] = f.mismatch.empty();
      if (!f.mismatch.empty()) j["mismatch"] = f.mismatch;
      j["entries"] = count;
      if (count != 0) {
        j["newest_ts_us"] = epoch_us(sec, usec).value_or(0);
        j["newest"] = stamp_text(sec, usec);
      }
      if (f.parent != 0) j["parent"] = f.parent;
      j["readable"] = readable;
      j["file"] = f.path;
      out += json_line(j);
    } else {
      char line[512];
      const char* state = !f.mismatch.empty() ? "MISMATCH" : f.alive ? "alive" : "dead";
      std::snprintf(line, sizeof line, "%-9d %-16s %-9s %-12s %7zu  %-28s %s\n", f.pid,
                    f.program.empty() ? "?" : f.program.c_str(), state, owner.c_str(), count,
                    count != 0 ? stamp_text(sec, usec).c_str() : "-", f.path.c_str());
      out += line;
    }
  }
  if (!listed) say_where_else(o, dir);
  StdoutStream stream;
  stream.write(out);
  stream.finish();
  return kExitOk;
}

int run_private_show(const PrivateOptions& o) {
  PrivateFile f;
  if (!o.target.empty() && o.target.find_first_not_of("0123456789") == std::string::npos) {
    const int pid = std::atoi(o.target.c_str());
    const PrivateFile* best = nullptr;
    const PrivateFile* refused = nullptr;
    const std::vector<PrivateFile> files = scan(dir_of(o));
    for (const PrivateFile& c : files) {
      if (c.pid != pid) continue;
      if (!c.mismatch.empty()) {
        refused = &c;
        continue;
      }
      // The running process of that id, else the newest file it left.
      if (best == nullptr || (c.alive && !best->alive) ||
          (c.alive == best->alive && c.mtime > best->mtime))
        best = &c;
    }
    if (best == nullptr && refused != nullptr)
      throw Error(kExitFailure, refused->path + ": not the private buffer of process " + o.target +
                                    ": " + refused->mismatch);
    if (best == nullptr)
      throw Error(kExitFailure,
                  "no private buffer file of process " + o.target + " in " + dir_of(o));
    f = *best;
  } else {
    f.path = o.target;
    const std::string name = f.path.substr(f.path.rfind('/') + 1);
    if (parse_name(name, f.pid, f.start)) f.alive = is_alive(f.pid, f.start);
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) == 0) f.owner = st.st_uid;
  }
  const std::vector<byte_t> bytes = read_consistent(f);
  read_trailer(bytes, f);
  if (f.mismatch.empty()) f.mismatch = check_owner(f, &bytes);
  if (!f.mismatch.empty())
    throw Error(kExitFailure, f.path + ": not the private buffer of process " +
                                  std::to_string(f.pid) + ": " + f.mismatch);
  RingCopy copy = private_ring_copy(bytes.data());
  RingPrintOptions out = o.out;
  out.writer_pid = f.pid;
  out.writer_name = f.program;
  return print_ring(copy, out);
}

int run_private_clean(const PrivateOptions& o) {
  const std::string dir = dir_of(o);
  const std::time_t now = std::time(nullptr);
  int failed = 0;
  std::string out;
  // Names are removed relative to the directory as it was opened, so a
  // directory renamed or replaced by a link meanwhile loses nothing else.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw Error(kExitFailure, errno_text("cannot open the directory " + dir));
  for (const PrivateFile& f : scan(dir)) {
    if (f.alive) continue;
    if (o.older_than_s &&
        static_cast<std::uint64_t>(std::max<std::time_t>(0, now - f.mtime)) < *o.older_than_s)
      continue;
    if (::unlinkat(dfd, f.name.c_str(), 0) != 0) {
      std::fprintf(stderr, "quavtrac: %s\n", errno_text("cannot remove " + f.path).c_str());
      ++failed;
      continue;
    }
    out += "removed " + f.path + "\n";
  }
  ::close(dfd);
  StdoutStream stream;
  stream.write(out);
  stream.finish();
  return failed != 0 ? kExitFailure : kExitOk;
}

// "30", "90s", "15m", "2h", "7d": seconds.
std::uint64_t parse_age(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  std::uint64_t unit = 1;
  const std::string rest = end != nullptr ? end : "";
  if (rest == "m")
    unit = 60;
  else if (rest == "h")
    unit = 3600;
  else if (rest == "d")
    unit = 86400;
  else if (!rest.empty() && rest != "s")
    unit = 0;
  if (text.empty() || end == text.c_str() || errno != 0 || unit == 0 || v > UINT64_MAX / unit)
    throw Error(kExitUsage, "--older-than: \"" + text + "\" is not an age (e.g. 90s, 15m, 2h, 7d)");
  return v * unit;
}

}  // namespace qtool
