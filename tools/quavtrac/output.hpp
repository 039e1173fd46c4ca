// Entries as the tool shows them: the filter of show, follow, drain and
// export, the text and JSON Lines forms of an entry, and the output files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "snapshot.hpp"

namespace qtool {

// --pid, --tid, --component, --class.
struct Filter {
  std::optional<std::int32_t> pid;
  std::optional<std::int32_t> tid;
  std::string component;    // the tag must begin with these characters
  unsigned classes = 0xF;   // bit c set: class index c (T, F, D, L) passes

  [[nodiscard]] bool matches(std::int64_t pid, std::int64_t tid, std::string_view text) const;
  [[nodiscard]] bool matches(const EntryView& e) const;
};

// Parses "T,F" (letters T, F, D, L, any case, separated by commas) into a
// class mask; throws Error(kExitUsage) on anything else.
[[nodiscard]] unsigned parse_class_list(const std::string& list);

enum class Format { Text, Jsonl, JournalExport };

struct OutputOptions {
  Format format = Format::Text;
  bool local_time = false;  // text: local "%F@%T" stamps in place of raw seconds
  bool decorate = false;    // text: highlight the loss reports (terminals only)
};

// The parts of an entry, copied out of the ring: what JSON Lines carries and
// the Trace Event export reads back from a drained file.
struct Record {
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::string text;          // the whole text, head included
  std::string ring = "main";
};

[[nodiscard]] Record to_record(const EntryView& e, RingName ring);

// The 7-character component tag of a text without its trailing blanks, and
// its class letter ("" when the text is shorter than the head).
[[nodiscard]] std::string component_of(std::string_view text);
[[nodiscard]] std::string class_of(std::string_view text);

// Microseconds since the epoch of a stamp; nullopt when it does not fit.
[[nodiscard]] std::optional<std::int64_t> epoch_us(std::int64_t sec, std::int64_t usec);
// "2026-12-22T16:11:46.123456Z"; nullopt when the time cannot be shown.
[[nodiscard]] std::optional<std::string> iso8601(std::int64_t ts_us);

// The JSON Lines object of an entry (the documented schema).
[[nodiscard]] nlohmann::ordered_json entry_json(const Record& r);
// Serialises one JSON Lines line; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string json_line(const nlohmann::ordered_json& j);

// One entry as a line of output, newline included: the fetched line, or with
// local_time the printed line of the component print, or a JSON Lines line.
[[nodiscard]] std::string format_entry(const EntryView& e, RingName ring, const OutputOptions& o);
// The in-band report of `n` entries lost to an overrun, newline included.
[[nodiscard]] std::string format_lost(std::uint32_t n, const OutputOptions& o);

// Appends to `path`, safely: the last component must not be a symbolic link
// and must be a regular file; a new file gets mode 0640 (less the umask).
// With `max_size` > 0 the file is rotated before a line would take it past
// that size: FILE.(keep-1) becomes FILE.keep, ..., FILE becomes FILE.1, and a
// new FILE is created (exclusively).  keep 0 keeps no old file.
class OutputFile {
 public:
  OutputFile(std::string path, std::uint64_t max_size, unsigned keep, bool truncate = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Queues one line; rotates first when it would not fit the current file.
  void line(std::string_view text);
  // Writes what is queued.  Throws Error on a write failure.
  void flush();
  // Flushes and makes the data durable (fsync).
  void sync();

 private:
  void open(bool exclusive, bool truncate);
  void rotate();
  void write_all(std::string_view bytes);

  std::string path_;
  std::uint64_t max_size_;
  unsigned keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the current file, queued ones included
  std::string pending_;
};

// Writes to standard output; false when it is closed (EPIPE) or failed.
[[nodiscard]] bool write_stdout(std::string_view bytes);

}  // namespace qtool
