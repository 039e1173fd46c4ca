// Drained files read back: several inputs, standard input, rotated sets.
// See drained_input.hpp.
#include "drained_input.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "tool.hpp"

namespace qtool {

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
        set.holes.push_back({plain, "missing from the rotated set of " + input});
      } else if (it->second.compressed) {
        set.holes.push_back({it->second.path, "compressed: not read (decompress it to read it)"});
      } else {
        add(it->second.path);
      }
    }
    if (live) add(input);
  }
  return set;
}

std::string DrainedLine::where() const {
  return (file != nullptr ? file->name : std::string("?")) + ":" + std::to_string(number);
}

bool DrainedReader::open_next() {
  stream_.reset();
  in_ = nullptr;
  file_ = nullptr;
  if (index_ >= set_.files.size()) return false;
  file_ = &set_.files[index_++];
  number_ = 0;
  if (file_->path == "-") {
    in_ = &std::cin;
    return true;
  }
  stream_ = std::make_unique<std::ifstream>(file_->path);
  if (!*stream_) throw Error(kExitFailure, errno_text("cannot open " + file_->path));
  in_ = stream_.get();
  return true;
}

bool DrainedReader::next(DrainedLine& out) {
  for (;;) {
    if (in_ == nullptr && !open_next()) return false;
    if (std::getline(*in_, line_)) break;
    if (in_->bad()) throw Error(kExitFailure, errno_text("cannot read " + file_->name));
    in_ = nullptr;
  }
  ++number_;
  out.parsed = parser_.parse(line_);
  out.raw = line_;
  out.file = file_;
  out.number = number_;
  return true;
}

}  // namespace qtool
