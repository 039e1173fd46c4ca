// Shipping the drained stream into the log engines a fleet already runs: the
// system journal (drain --to journal, or the Journal Export Format of
// --format journal-export) and an OpenTelemetry collector (drain --to
// otlp=URL, OTLP/HTTP with JSON).  Both are drain sinks (registry.hpp); they
// decode each record once into a ShipEntry and share the class-to-priority
// mapping below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"

namespace qtool {

struct DrainOptions;

// One record as the sinks see it; the views point into the record.
struct ShipEntry {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string_view component;  // the 7-character tag without trailing blanks
  char cls = 0;                // the class letter at index 7, 0 when the text is shorter
  std::string_view message;    // the text after the head, its colon and one blank after that
  std::string_view process;    // the writer's name when known, else empty
  std::string_view host;       // the host the entry was traced on
};

[[nodiscard]] ShipEntry ship_entry(const Record& r);

// The stamp in microseconds since the epoch; 0 when it is not a valid time
// (a damaged or hostile entry).
[[nodiscard]] std::int64_t stamp_us(const ShipEntry& e);

// Syslog priority (0 emerg ... 7 debug) per class T, F, D, L; a text without a
// valid class letter gets `other`.  A component named in `components` (its tag
// without trailing blanks) has one priority for all its classes: the heap
// wrappers trace every call as class F, which is no error, so their component
// is debug unless set otherwise.
struct PriorityMap {
  int level[4] = {6, 3, 7, 7};  // T info, F err, D debug, L debug
  int other = 5;                // notice
  std::vector<std::pair<std::string, int>> components{{"HEAPI__", 7}};
  static constexpr int kLoss = 4;  // warning: the report of lost entries

  [[nodiscard]] int of(char cls) const;
  [[nodiscard]] int of(std::string_view component, char cls) const;
};

// Parses "F=err,T=6,HEAPI__=debug,...": a key of one character is a class
// letter (or * for an invalid letter), a key of 2 to 7 characters a component
// tag (case-sensitive, without trailing blanks); each with a syslog level name
// or number.  Keys not named keep their default.  Throws Error(kExitUsage),
// whose message CLI11 prefixes with the option's name.
[[nodiscard]] PriorityMap parse_priority_map(const std::string& spec);

// What the shipping options of the command line set (--priority of show,
// follow, component and drain; the OTLP options of drain).
struct ShipOptions {
  PriorityMap priority;
  std::vector<std::string> headers;  // --header "Name: value"
  std::string header_file;           // --header-file: one header a line
  unsigned batch = 512;              // records per request at most
  unsigned batch_wait_ms = 1000;     // longest wait for a batch to fill
  std::size_t queue = 100000;        // records held while the collector is away
  unsigned timeout_ms = 10000;       // one request
  unsigned backoff_max_ms = 30000;   // longest pause between two attempts
  unsigned linger_ms = 5000;         // on exit: how long to keep delivering
  std::string cacert, cert, key;     // TLS files, as libcurl takes them
};
[[nodiscard]] ShipOptions& ship_options();

// Throws Error(kExitUsage) when a shipping sink is given -o FILE.
void refuse_output_file(const DrainOptions& o, const char* sink);

// ---- the journal fields, shared by the native sink and the export stream ----

struct JournalField {
  std::string_view name;
  std::string value;
};

// The fields of one entry (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, ...), in order.
[[nodiscard]] std::vector<JournalField> journal_fields(const ShipEntry& e, const PriorityMap& map);
// The fields of a report of `count` lost entries (at least that many).
[[nodiscard]] std::vector<JournalField> journal_loss_fields(std::uint64_t count, bool at_least,
                                                            std::int64_t at_us);

// One entry of the Journal Export Format: __REALTIME_TIMESTAMP (the stamp),
// __MONOTONIC_TIMESTAMP and _BOOT_ID of this boot (both left out for a stamp
// before the boot) and _HOSTNAME of the entry's host, then the fields;
// the closing empty line included.
[[nodiscard]] std::string journal_export_entry(const ShipEntry& e, const PriorityMap& map);
// The loss report of --format journal-export (called by format_lost).
[[nodiscard]] std::string journal_export_loss(std::uint64_t count, bool at_least,
                                              std::int64_t at_us);

// True when `s` is valid UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_utf8(std::string_view s);
// The length of the valid UTF-8 sequence that begins at s[at], or 0.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t at);

}  // namespace qtool
