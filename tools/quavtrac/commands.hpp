// The commands of the tool, each run by main after its arguments are parsed.
// Each returns the exit code or throws Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "snapshot.hpp"

namespace qtool {

struct StatusOptions {
  bool json = false;
  bool utc = false;
  Colour colour = Colour::Auto;
};
int run_status(const StatusOptions& o);

struct ShowOptions {
  OutputOptions out;
  Filter filter;
  int ring = 0;           // 0 the main buffer, 98 or 99 a component buffer
  std::size_t lines = 0;  // only the newest `lines` matching entries; 0: all
  bool sort = false;      // by time stamp, stable
  bool clear = false;     // component buffers: empty the ring after copying it
  bool pager = false;     // through $PAGER when standard output is a terminal
};
int run_show(const ShowOptions& o);

struct FollowOptions {
  OutputOptions out;
  Filter filter;
  StartAt start = StartAt::Mark;
  std::optional<std::size_t> lines;  // start with the newest N entries
  unsigned interval_ms = 250;        // longest sleep before looking again
  bool once = false;                 // read what is there once, then exit
  bool wait = true;                  // wait for the segment to appear (or to come back)
  bool create = false;               // create the segment when there is none
};
int run_follow(const FollowOptions& o);  // to standard output

struct DrainOptions : FollowOptions {
  std::string to = "file";  // the sink: file, or a registered name (NAME or NAME=ARG)
  std::string file;         // -o: the file of the file sink
  std::uint64_t max_size = 0;
  unsigned keep = 5;
  bool throttle = false;  // ask writers to slow down while the drain lags
  bool force = false;     // write to a file of another user or writable by others
};
int run_drain(const DrainOptions& o);

struct ExportOptions {
  std::vector<std::string> inputs;  // drained files, rotated sets, "-"; empty: the live ring
  std::string output;               // empty: standard output
  Filter filter;
  int ring = 0;
  std::size_t lines = 0;  // only the newest N entries; 0: all
  bool sort = false;      // a drained file: by time stamp (the live ring always is)
};
int run_export(const ExportOptions& o);
// Writes `records` as a Trace Event file to `output` (empty: standard output).
void export_records(const std::vector<Record>& records, const std::string& output);

// ---- steering ------------------------------------------------------------------------

// A criteria line as the user writes it: a prefix, "+T -F" flags, ids.
struct CriterionRequest {
  std::string prefix;  // 1 to 7 printable characters, no blank
  char flags[4] = {' ', ' ', ' ', ' '};
  std::int64_t pid = 0;
  std::int64_t tid = 0;
};

// Checks the prefix and parses the flag words ("+T", "-FD", ...); throws
// Error(kExitUsage) with a clear message on anything it cannot accept.
[[nodiscard]] CriterionRequest parse_criterion(const std::string& prefix,
                                               const std::vector<std::string>& flag_words,
                                               std::int64_t pid, std::int64_t tid);

int run_criteria_show();
int run_criteria_set(int line, const CriterionRequest& req);  // line -1: the first unused one
int run_criteria_clear(int line);
int run_criteria_reset();

// `value` empty: show the current state.
int run_memcalls(const std::string& value);
int run_throttle(const std::string& value);

int run_remove(bool yes);

// quavtrac init: the segment, the semaphore sets and the drain lease made
// (or re-owned) for one group, with these permission bits (octal text).
struct InitOptions {
  std::string group;
  std::string mode = "0660";
};
int run_init(const InitOptions& o);

// quavtrac top: the view refreshed every `interval_ms`; `format` text or json.
struct TopOptions {
  unsigned interval_ms = 1000;
  bool once = false;
  std::string format = "text";
};
int run_top(const TopOptions& o);

// Writes `text` to standard output now; throws Error on a write failure
// (a closed pipe ends quietly).
void print_out(const std::string& text);

}  // namespace qtool
