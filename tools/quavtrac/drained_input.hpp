// Drained files read back as one input: several files in the order given,
// standard input ("-"), and a drain's rotated set by its base name; and the
// parser of their lines, which every reader of drained files shares (export,
// memcalls report).
//
// A drain that rotates its output (-o FILE --max-size) keeps FILE.1 (the
// newest old file) to FILE.N (the oldest) beside FILE, the file it writes.
// An input FILE stands for the whole set, oldest first: FILE.N, ..., FILE.1,
// FILE; so a reader of the set sees every entry the drain kept, in order,
// and no rotation boundary cuts a sequence of entries in two.  A number
// missing below the highest (FILE.2 gone while FILE.3 is there) is a hole:
// what it held is not read, and the reader is told.  A file named twice (the
// set by its base name and one of its members) is read once, at its first
// place.  The files are opened when the reader starts, so a drain that
// rotates while they are read renames files already open: each is read
// whole, none twice.
//
// A drain whose file another program truncates (logrotate's copytruncate)
// writes a note, "the file was truncated by another program: the last N
// bytes written are written again", and then those N bytes again, since the
// lines written between the copy and the truncation are in neither file.
// The copy holds the start of them already.  The reader skips the rewritten
// bytes that are already at the end of what it read before the note (the
// previous file of the input, or the same file before the note): the
// longest run of k <= N bytes, whole lines, that ends what came before and
// begins what follows the note.  Nothing else is skipped: two identical
// entries elsewhere (one thread, one microsecond, one text) are two
// entries.  What came before is what the reader read since the last hole
// of a rotated set, at most the 16 MiB a drain writes again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"

namespace qtool {

// ---- one line ------------------------------------------------------------------------

// One line of a drained file: a JSON Lines object, a text line (the fetched
// line, or with an ISO 8601 stamp, or the printed line of the component
// print), or a loss report.  Text is read back from its escaped form.
struct ParsedLine {
  enum class Kind { Entry, Lost, Other } kind = Kind::Other;
  Record record;
  std::uint64_t lost = 0;
  bool lost_at_least = false;   // the count is a lower bound ("N or more entries lost")
  std::int64_t lost_ts_us = 0;  // a text loss report: the time of the entry before it
  // Kind::Other: the drain's note that its file was truncated and that the
  // `rewritten` bytes after it are written again.
  bool rewrite_note = false;
  std::uint64_t rewritten = 0;
};

// Parses lines in the order of their file (a text loss report takes the
// stamp of the entry before it).  No backtracking matcher: no line, however
// long, can exhaust the stack.
class DrainedLineParser {
 public:
  ParsedLine parse(const std::string& line);

 private:
  std::int64_t last_ts_ = 0;
};

// ---- the files of an input -----------------------------------------------------------

// One file of an input.
struct DrainedFile {
  std::string path;  // "-": standard input
  std::string name;  // as messages name it ("standard input" for "-")
};

// The files `inputs` stand for, in reading order, and the holes of their
// rotated sets (FILE.2 "missing from the rotated set of FILE", or a
// compressed member FILE.2.gz "compressed: not read ...").  An input that
// names no file and no rotated set throws Error(kExitFailure, "cannot open
// ...").
struct DrainedFileSet {
  struct Hole {
    std::string file;        // FILE.N, or the compressed member's name
    std::string what;        // "missing from the rotated set of FILE", ...
    std::size_t before = 0;  // the hole lies before files[before] (at the end when past them)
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

// Reads the lines of a file set in order.  Opens every file (but standard
// input) when it is made; throws Error(kExitFailure) when a file cannot be
// opened or read.
class DrainedReader {
 public:
  explicit DrainedReader(const DrainedFileSet& set);
  ~DrainedReader();
  DrainedReader(const DrainedReader&) = delete;
  DrainedReader& operator=(const DrainedReader&) = delete;

  // The next line; false after the last line of the last file.
  bool next(DrainedLine& out);

  // Lines that were neither entries nor loss reports (empty lines aside).
  [[nodiscard]] std::uint64_t other_lines() const { return other_; }

 private:
  bool read_line();
  bool read_more();
  void remember(std::string_view line);
  void skip_repeat(std::uint64_t rewritten);

  const DrainedFileSet& set_;
  std::vector<int> fds_;  // one per file, -1 for standard input (read from fd 0)
  std::size_t index_ = 0;
  std::uint64_t number_ = 0;
  std::string buffer_;  // read but not yet split
  std::size_t at_ = 0;  // the start of the next line in buffer_
  bool eof_ = false;    // of the current file
  std::string line_;
  bool line_ended_ = false;  // line_ had its newline
  // The complete lines read last (each with its newline), from the start of
  // a line, a little over 16 MiB at most.
  std::string history_;
  std::size_t hole_ = 0;  // the next hole of the set not yet passed
  std::uint64_t other_ = 0;
  DrainedLineParser parser_;
};

// Expands `inputs` and reports the holes of their sets on standard error.
[[nodiscard]] DrainedFileSet open_drained_inputs(const std::vector<std::string>& inputs);

}  // namespace qtool
