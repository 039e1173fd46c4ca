// Shipping the drained stream into the log engines a fleet already runs: the
// system journal (natively or as a Journal Export Format stream) and an
// OpenTelemetry collector (OTLP/HTTP with JSON).  The drain hands each entry it
// reads to an EntrySink, decoded once into a ShipEntry; the sinks share the
// class-to-priority mapping below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot.hpp"

namespace CLI {
class App;
}

namespace qtool {

// One entry as the sinks see it.
struct ShipEntry {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string_view text;       // the whole text, head included
  std::string_view component;  // the 7-character tag without trailing blanks
  char cls = 0;                // the class letter at index 7, 0 when the text is shorter
  std::string_view message;    // the text after the head and the colon that follows it
  std::string process_name;    // the writer's name (its comm) when known, else empty
};

// The writer's name as /proc/PID/comm tells it, remembered for a while; empty
// when the process is gone or hidden.
class ProcessNames {
 public:
  const std::string& of(std::int64_t pid);

 private:
  struct Slot {
    std::int64_t pid = 0;
    std::int64_t checked_ms = 0;
    std::string name;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(256);
};

// Decodes `text` (no NUL inside) with the stamp and ids of its entry.
[[nodiscard]] ShipEntry ship_entry(std::int64_t sec, std::int64_t usec, std::int64_t pid,
                                   std::int64_t tid, std::string_view text);
[[nodiscard]] ShipEntry ship_entry(const EntryView& e, ProcessNames& names);

// Syslog priority (0 emerg ... 7 debug) per class T, F, D, L; a text without a
// valid class letter gets `other`.
struct PriorityMap {
  int level[4] = {6, 3, 7, 7};  // T info, F err, D debug, L debug
  int other = 5;                // notice
  static constexpr int kLoss = 4;  // warning: the report of lost entries

  [[nodiscard]] int of(char cls) const;
};

// Parses "F=err,T=6,...": class letters (or * for an invalid letter) with a
// syslog level name or number; classes not named keep their default.  Throws
// Error(kExitUsage).
[[nodiscard]] PriorityMap parse_priority_map(const std::string& spec);
[[nodiscard]] const char* priority_name(int level);

// Where a drain ships to, and how.
struct ShipOptions {
  std::string to;                    // "journal" or "otlp=URL"; empty: a file
  std::string priority;              // --priority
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

// The receiving end of the drain.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // One entry the drain read.
  virtual void entry(const ShipEntry& e) = 0;
  // `count` entries were evicted before the drain read them; `now_us` is when
  // the drain noticed.
  virtual void lost(std::uint32_t count, std::int64_t now_us) = 0;
  // The end of one read of the ring.
  virtual void flush() = 0;
  // The drain stops: deliver what is held (within the sink's limits).
  // Returns the number of entries that could not be delivered.
  virtual std::uint64_t finish() = 0;
};

// Registers --priority (and, for the drain, --to and the options of the
// OTLP sink) on `app`.
void add_ship_options(CLI::App* app, ShipOptions& o, bool drain);

// The sink named by `o.to`; throws Error(kExitUsage) for an unknown one.
[[nodiscard]] std::unique_ptr<EntrySink> make_ship_sink(const ShipOptions& o);
[[nodiscard]] std::unique_ptr<EntrySink> make_journal_sink(const PriorityMap& map);
[[nodiscard]] std::unique_ptr<EntrySink> make_otlp_sink(const std::string& url,
                                                        const ShipOptions& o);

// The current time in microseconds since the epoch.
[[nodiscard]] std::int64_t now_us();

// ---- the journal fields, shared by the native sink and the export stream ----

struct JournalField {
  std::string_view name;
  std::string value;
};

// The fields of one entry (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, ...), in order.
[[nodiscard]] std::vector<JournalField> journal_fields(const ShipEntry& e, const PriorityMap& map);
// The fields of a loss report of `count` entries.
[[nodiscard]] std::vector<JournalField> journal_loss_fields(std::uint32_t count,
                                                            std::int64_t at_us);

// One entry of the Journal Export Format: __REALTIME_TIMESTAMP (the stamp),
// _BOOT_ID and _HOSTNAME of this host, then the fields; the closing empty line
// included.
[[nodiscard]] std::string journal_export_entry(const ShipEntry& e, const PriorityMap& map);
[[nodiscard]] std::string journal_export_loss(std::uint32_t count, std::int64_t at_us);
// The export entry of a ring entry, with the writer's name and the mapping
// that set_export_priority chose (--priority of show, follow and drain).
[[nodiscard]] std::string journal_export_entry(const EntryView& e);
void set_export_priority(const PriorityMap& map);

// True when `s` is valid UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool valid_utf8(std::string_view s);
// The length of the valid UTF-8 sequence that begins at s[at], or 0.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t at);

}  // namespace qtool
