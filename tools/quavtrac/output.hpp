// Entries as the tool shows them: the filter of show, follow, drain and
// export, the text and JSON Lines forms of an entry, times, and the outputs.
// Each section has its own file: records.cpp, times.cpp, filter.cpp,
// forms.cpp, stdout_stream.cpp and output_file.cpp.
#pragma once

#include <regex.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "snapshot.hpp"

namespace qtool {

// The parts of an entry, copied out of the ring (or read back from a drained
// file): what every output format is made from.
struct Record {
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::string text;  // the whole text, head included, as its bytes
  std::string ring = "main";
  std::string process;  // the writer's name from /proc while it lives; may be empty
  std::string host;     // the host the entry was traced on
};

// A record of a live entry: process name looked up, this host.
[[nodiscard]] Record to_record(const EntryView& e, RingName ring);
// The entry's own fields only (ids, stamp and text): no look-up, for an entry
// the filter may still leave out.
[[nodiscard]] Record entry_fields(const EntryView& e);

// The name of process `pid` (/proc/PID/comm) while it lives, else "".
[[nodiscard]] std::string process_name(std::int64_t pid);
[[nodiscard]] const std::string& host_name();

// The 7-character component tag of a text without its trailing blanks, and
// its class letter ("" when the text is shorter than the head).
[[nodiscard]] std::string component_of(std::string_view text);
[[nodiscard]] std::string class_of(std::string_view text);

// ---- times -------------------------------------------------------------------------

// Microseconds since the epoch of a stamp; nullopt when it does not fit.
[[nodiscard]] std::optional<std::int64_t> epoch_us(std::int64_t sec, std::int64_t usec);
// ISO 8601 with microseconds and the zone offset: local
// "2026-12-22T17:11:46.123456+01:00", or with `utc` "2026-12-22T16:11:46.123456Z".
// nullopt when the time cannot be shown.
[[nodiscard]] std::optional<std::string> iso8601(std::int64_t ts_us, bool utc);
// Parses --since/--until: ISO 8601 ("2026-12-22T16:11:46[.123456][Z|+01:00]",
// a blank for "T", or a date alone, local unless an offset is given),
// "now", "today", "yesterday", or relative to now ("-10min", "+1h", "-30s";
// units us, ms, s, min, h, d, w).  Throws Error(kExitUsage).
[[nodiscard]] std::int64_t parse_time_arg(const std::string& text, std::int64_t now_us);
[[nodiscard]] std::int64_t now_us();

// ---- the filter --------------------------------------------------------------------

// --pid, --tid, --component, --class, --grep, --since, --until.
struct Filter {
  std::optional<std::int32_t> pid;
  std::optional<std::int32_t> tid;
  std::string component;   // the tag must begin with these characters
  unsigned classes = 0xF;  // bit c set: class index c (T, F, D, L) passes
  std::optional<std::int64_t> since_us;
  std::optional<std::int64_t> until_us;
  std::shared_ptr<const regex_t> grep;  // extended regular expression on the text

  [[nodiscard]] bool matches(const Record& r) const;
  [[nodiscard]] bool matches(const EntryView& e) const;
};

// Parses "T,F" (letters T, F, D, L, any case, separated by commas) into a
// class mask; throws Error(kExitUsage) on anything else.
[[nodiscard]] unsigned parse_class_list(const std::string& list);
// Compiles a --grep pattern (POSIX extended; case-insensitive when it holds no
// upper-case letter); throws Error(kExitUsage).
[[nodiscard]] std::shared_ptr<const regex_t> compile_grep(const std::string& pattern);

// ---- the forms of an entry ---------------------------------------------------------

enum class Colour { Auto, Always, Never };

struct OutputOptions {
  std::string format = "text";  // text, jsonl, or a registered format
  bool local_time = false;      // text: ISO 8601 local time in place of the raw stamp
  bool utc = false;             // ISO 8601 times in UTC (text implies the ISO form)
  bool raw = false;             // text: the bytes of the text unescaped
  bool colour = false;          // text: colour by class (decided from --color)
};

// Text as one line: C0 controls, DEL and the backslash as escapes ("\n",
// "\t", "\r", "\\", else "\xNN"); every other byte as it is.
[[nodiscard]] std::string escape_text(std::string_view text);
// The reverse of escape_text; an escape it does not know stays as it is.
[[nodiscard]] std::string unescape_text(std::string_view text);

// The JSON Lines object of a record (the documented schema).  A text that is
// not valid UTF-8 is carried as "text" with U+FFFD replacements and, exactly,
// as "text_hex".
[[nodiscard]] nlohmann::ordered_json entry_json(const Record& r, bool utc);
// Serialises one JSON Lines line.
[[nodiscard]] std::string json_line(const nlohmann::ordered_json& j);

// One record as a line of output, newline included, in the format `o` names.
[[nodiscard]] std::string format_record(const Record& r, const OutputOptions& o);
// The in-band report of lost entries, newline included.  `at_least`: the
// count is a lower bound ("N or more entries lost").
[[nodiscard]] std::string format_lost(std::uint64_t n, bool at_least, const OutputOptions& o);

// Decides --color: auto colours a terminal unless NO_COLOR is set or TERM is dumb.
[[nodiscard]] bool use_colour(Colour c, int fd);

// ---- outputs -----------------------------------------------------------------------

// Standard output, through a pager when asked: write() queues, flush() writes;
// a reader that went away (EPIPE) ends the output quietly (closed() turns
// true), any other failure throws Error.
class StdoutStream {
 public:
  StdoutStream() = default;
  ~StdoutStream();
  StdoutStream(const StdoutStream&) = delete;
  StdoutStream& operator=(const StdoutStream&) = delete;

  // Starts $PAGER (default "less", with LESS=FRX unless set) when standard
  // output is a terminal.
  void start_pager();
  void write(std::string_view bytes);
  void flush();
  [[nodiscard]] bool closed() const { return closed_; }
  // Flushes and waits for the pager.
  void finish();

 private:
  std::string pending_;
  bool closed_ = false;
  pid_t pager_ = -1;
};

// Appends to `path`, safely: no directory of the path and not the file itself
// may be a symbolic link, and the file must be a regular file owned by the
// caller and not writable by group or others, unless `force`; a missing
// directory is created with mode 0750; a new file gets mode 0640 (less the
// umask).  With `max_size` > 0 the file is rotated before a line would take
// it past that size: FILE.(keep-1) becomes FILE.keep, ..., FILE becomes
// FILE.1, and a new FILE is created (exclusively).  keep 0 keeps no old file.
// The directory is held open: reopens and rotations stay in it.
class OutputFile {
 public:
  OutputFile(std::string path, std::uint64_t max_size, unsigned keep, bool truncate = false,
             bool force = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Queues one line; rotates first when it would not fit the current file.
  void line(std::string_view text);
  // Writes what is queued.  Throws Error on a write failure.
  void flush();
  // Flushes and makes the data durable (fsync).
  void sync();
  // Opens `path` again (after an outside rotation) and closes the file it
  // had.  When the new open is refused (the checks above) the file it had
  // stays in use, and the reason is returned.
  [[nodiscard]] std::optional<std::string> reopen();

  // Watches for the file being cut short by another program (logrotate's
  // copytruncate copies the file, then truncates it: what was written
  // between the two is in neither).  Before each write the size is checked;
  // when it shrank, the lines written in the last seconds are written again
  // after the line that `note` makes of their count of bytes.
  void rewrite_after_truncation(std::function<std::string(std::uint64_t bytes)> note);

  // The last `most` bytes of the file open now (what it holds, queued lines
  // aside), read through a descriptor of its own; empty when the name no
  // longer leads to that file.  `from_start`: they begin at its first byte.
  [[nodiscard]] std::string tail(std::size_t most, bool& from_start) const;

 private:
  int open_file(bool exclusive, bool truncate);
  void rotate();
  void write_all(std::string_view bytes);

  std::string path_;
  std::string name_;  // the last component of the path
  std::uint64_t max_size_;
  unsigned keep_;
  bool force_;
  int dir_ = -1;  // the file's directory
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the current file, queued ones included
  std::string pending_;
  std::function<std::string(std::uint64_t)> truncation_note_;
  struct Written {
    std::int64_t at_us;
    std::string bytes;
  };
  std::deque<Written> recent_;  // what the last seconds wrote
  std::uint64_t recent_bytes_ = 0;
};

}  // namespace qtool
