// Output files: written whole, rotated by size, reopened after a rename,
// opened without following a symbolic link.
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool.hpp"

namespace qtool {

namespace {

// Opens directory `name` in `at` (a directory descriptor or AT_FDCWD) for
// path lookups only, never through a symbolic link.
int open_directory(int at, const std::string& name, const std::string& shown) {
  const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw Error(kExitFailure, shown +
                                      " is a symbolic link; the output's directories are not "
                                      "followed through links (use --force to allow it)");
      throw Error(kExitFailure,
                  "cannot create the directory " + shown + ": a file of that name is in the way");
    }
    throw Error(kExitFailure, errno_text("cannot open the directory " + shown));
  }
  return fd;
}

}  // namespace

OutputFile::OutputFile(std::string path, std::uint64_t max_size, unsigned keep, bool truncate,
                       bool force)
    : path_(std::move(path)), max_size_(max_size), keep_(keep), force_(force) {
  const std::size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..")
    throw Error(kExitFailure, path_ + " is not a regular file");
  const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  // The directory is walked one name at a time from the start of the path,
  // each missing level made 0750, each level opened without following a
  // link: a link in a directory that another user may write could send the
  // file anywhere.  The descriptor of the last level names the file from
  // then on, for every reopen and rotation.  --force follows links.
  int at = AT_FDCWD;
  std::size_t pos = 0;
  if (!dir.empty() && dir[0] == '/') {
    at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) throw Error(kExitFailure, errno_text("cannot open /"));
    pos = 1;
  }
  while (pos < dir.size()) {
    const std::size_t next = dir.find('/', pos);
    const std::string part = dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    const std::string shown = dir.substr(0, next);
    if (::mkdirat(at, part.c_str(), 0750) != 0 && errno != EEXIST) {
      const int e = errno;
      if (at != AT_FDCWD) ::close(at);
      errno = e;
      throw Error(kExitFailure, errno_text("cannot create the directory " + shown));
    }
    int fd = -1;
    try {
      if (force_) {
        fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
          throw Error(kExitFailure, errno == ENOTDIR ? "cannot create the directory " + shown +
                                                           ": a file of that name is in the way"
                                                     : errno_text("cannot open " + shown));
      } else {
        fd = open_directory(at, part, shown);
      }
    } catch (...) {
      if (at != AT_FDCWD) ::close(at);
      throw;
    }
    if (at != AT_FDCWD) ::close(at);
    at = fd;
  }
  dir_ = at == AT_FDCWD ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : at;
  if (dir_ < 0) throw Error(kExitFailure, errno_text("cannot open the current directory"));
  fd_ = open_file(false, truncate);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) ::close(dir_);
}

int OutputFile::open_file(bool exclusive, bool truncate) {
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; the type
  // check then refuses anything but a regular file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  flags |= exclusive ? O_EXCL : 0;
  flags |= truncate ? O_TRUNC : O_APPEND;
  const int fd = ::openat(dir_, name_.c_str(), flags, 0640);
  if (fd < 0) throw Error(kExitFailure, errno_text("cannot open " + path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(kExitFailure, path_ + " is not a regular file");
  }
  // Another user's file, or one that others may write, could be read as the
  // trace of this host by whoever trusts it: refused unless forced.
  if (!force_ && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    const char* why = st.st_uid != ::geteuid()      ? " is owned by another user"
                      : (st.st_mode & S_IWOTH) != 0 ? " is writable by other users"
                                                    : " is writable by its group";
    throw Error(kExitFailure, path_ + why + "; use --force to write to it anyway");
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  size_ = truncate ? 0 : static_cast<std::uint64_t>(st.st_size);
  // A line cut short (its writer was killed in the middle of it) is ended
  // here, so that it does not swallow the first line appended now.  The
  // descriptor written to cannot read: the last byte is read through one of
  // its own, of the same file.
  char last = '\n';
  if (size_ > 0) {
    const int rd = ::openat(dir_, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat rs {};
    if (rd >= 0 && ::fstat(rd, &rs) == 0 && rs.st_dev == st.st_dev && rs.st_ino == st.st_ino &&
        ::pread(rd, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n') {
      pending_.insert(0, 1, '\n');
      size_ += 1;
    }
    if (rd >= 0) ::close(rd);
  }
  return fd;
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

void OutputFile::rewrite_after_truncation(std::function<std::string(std::uint64_t)> note) {
  truncation_note_ = std::move(note);
}

std::string OutputFile::tail(std::size_t most, bool& from_start) const {
  from_start = false;
  const int fd = ::openat(dir_, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  struct stat now {
  }, open{};
  if (::fstat(fd, &now) == 0 && ::fstat(fd_, &open) == 0 && S_ISREG(now.st_mode) &&
      now.st_dev == open.st_dev && now.st_ino == open.st_ino) {
    const auto size = static_cast<std::uint64_t>(now.st_size);
    const std::uint64_t from = size > most ? size - most : 0;
    out.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n =
          ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    from_start = from == 0;
  }
  ::close(fd);
  return out;
}

void OutputFile::flush() {
  if (pending_.empty()) return;
  if (truncation_note_) {
    const std::uint64_t written = size_ - pending_.size();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < written) {
      std::string again;
      for (const Written& w : recent_) again += w.bytes;
      const std::string note = truncation_note_(again.size());
      size_ = static_cast<std::uint64_t>(st.st_size);
      write_all(note);
      write_all(again);
      size_ += note.size() + again.size() + pending_.size();
    }
    // Kept: the last 5 seconds, 16 MiB at most.
    constexpr std::int64_t kKeepUs = 5'000'000;
    constexpr std::uint64_t kKeepBytes = 16u << 20;
    const std::int64_t now = now_us();
    recent_.push_back({now, pending_});
    recent_bytes_ += pending_.size();
    while (!recent_.empty() &&
           (recent_.front().at_us < now - kKeepUs || recent_bytes_ > kKeepBytes)) {
      recent_bytes_ -= recent_.front().bytes.size();
      recent_.pop_front();
    }
  }
  write_all(pending_);
  pending_.clear();
}

void OutputFile::sync() {
  flush();
  ::fsync(fd_);
}

std::optional<std::string> OutputFile::reopen() {
  sync();
  const std::uint64_t size = size_;
  int fd = -1;
  try {
    fd = open_file(false, false);
  } catch (const Error& e) {
    // The file open now stays: a refused reopen loses nothing.
    size_ = size;
    return std::string(e.what());
  }
  struct stat was {
  }, now{};
  if (::fstat(fd_, &was) == 0 && ::fstat(fd, &now) == 0 && was.st_dev == now.st_dev &&
      was.st_ino == now.st_ino) {
    // The same file (copytruncate sends SIGHUP too): it stays as it is, so
    // that a truncation is still seen at the next write.
    ::close(fd);
    size_ = size;
    return std::nullopt;
  }
  ::close(fd_);
  fd_ = fd;
  recent_.clear();  // a new file: nothing of it was cut short
  recent_bytes_ = 0;
  return std::nullopt;
}

void OutputFile::rotate() {
  sync();
  ::close(fd_);
  fd_ = -1;
  auto name = [&](unsigned i) { return name_ + "." + std::to_string(i); };
  auto shown = [&](unsigned i) { return path_ + "." + std::to_string(i); };
  // renameat() and unlinkat() act on the names themselves, never through a
  // link, in the directory opened at the start.
  if (keep_ == 0) {
    if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + path_));
  } else {
    if (::unlinkat(dir_, name(keep_).c_str(), 0) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + shown(keep_)));
    for (unsigned i = keep_; i > 1; --i) {
      if (::renameat(dir_, name(i - 1).c_str(), dir_, name(i).c_str()) != 0 && errno != ENOENT)
        throw Error(kExitFailure, errno_text("cannot rename " + shown(i - 1)));
    }
    if (::renameat(dir_, name_.c_str(), dir_, name(1).c_str()) != 0)
      throw Error(kExitFailure, errno_text("cannot rename " + path_));
  }
  fd_ = open_file(true, false);
  recent_.clear();
  recent_bytes_ = 0;
}

}  // namespace qtool
