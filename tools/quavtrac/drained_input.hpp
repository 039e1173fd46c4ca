// Drained files read back as one input: several files in the order given,
// standard input ("-"), and a drain's rotated set by its base name.
//
// A drain that rotates its output (-o FILE --max-size) keeps FILE.1 (the
// newest old file) to FILE.N (the oldest) beside FILE, the file it writes.
// An input FILE stands for the whole set, oldest first: FILE.N, ..., FILE.1,
// FILE; so a reader of the set sees every entry the drain kept, in order,
// and no rotation boundary cuts a sequence of entries in two.  A number
// missing below the highest (FILE.2 gone while FILE.3 is there) is a hole:
// what it held is not read, and the reader is told.  A file named twice (the
// set by its base name and one of its members) is read once, at its first
// place.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace qtool {

// One file of an input.
struct DrainedFile {
  std::string path;  // "-": standard input
  std::string name;  // as messages name it ("standard input" for "-")
};

// The files `inputs` stand for, in reading order, and the holes of their
// rotated sets: a number missing below the highest, or a member compressed
// (by logrotate), which is not read.  An input that names no file and no
// rotated set throws Error(kExitFailure, "cannot open ...").
struct DrainedFileSet {
  struct Hole {
    std::string file;  // FILE.N, or the compressed member's name
    std::string what;  // "missing from the rotated set of FILE", ...
  };
  std::vector<DrainedFile> files;
  std::vector<Hole> holes;
};
[[nodiscard]] DrainedFileSet expand_drained_inputs(const std::vector<std::string>& inputs);

// One line of the input, parsed.
struct DrainedLine {
  ParsedLine parsed;
  std::string_view raw;  // the line without its newline; valid until next()
  const DrainedFile* file = nullptr;
  std::uint64_t number = 0;                 // the line's number in its file, from 1
  [[nodiscard]] std::string where() const;  // "NAME:NUMBER"
};

// Reads the lines of a file set in order.  Throws Error(kExitFailure) when a
// file cannot be opened or read.
class DrainedReader {
 public:
  explicit DrainedReader(const DrainedFileSet& set) : set_(set) {}
  // The next line; false after the last line of the last file.
  bool next(DrainedLine& out);

 private:
  bool open_next();

  const DrainedFileSet& set_;
  std::size_t index_ = 0;  // the next file to open
  const DrainedFile* file_ = nullptr;
  std::unique_ptr<std::ifstream> stream_;
  std::istream* in_ = nullptr;
  std::uint64_t number_ = 0;
  std::string line_;
  DrainedLineParser parser_;
};

}  // namespace qtool
