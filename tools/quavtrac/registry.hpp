// How the tool is put together from its parts, so that a new command, a new
// drain destination or a new output format is one new source file.
//
// Commands: a source file registers a function that adds its subcommands to
// the CLI11 application (once the built-in commands exist, so it may extend
// one of them, e.g. app.get_subcommand("memcalls")):
//
//   namespace { void add(qtool::CommandContext& c) { ... c.app.add_subcommand(...) ... } }
//   static const qtool::RegisterCommands registered{add};
//
// The in-tree commands beyond main's built-in ones register from
// command_line.cpp, which defines all their options: CLI11's header costs
// seconds of compilation in every source that includes it, so only main.cpp
// and command_line.cpp do, and each command's source keeps its behaviour
// behind its option struct and run function.  A new command may still
// register from its own source.
//
// The callback of a subcommand stores what it will run in `c.run`; main runs
// it after the whole command line has been parsed.
//
// Drain destinations (drain --to NAME or --to NAME=ARG): a factory that makes
// a DrainSink, registered by name.  The built-in "file" sink writes -o FILE.
//
// Output formats (--format NAME of show, follow and drain): a function that
// turns one record into its output line, registered by name beside the
// built-in "text" and "jsonl".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"

// Only main.cpp and command_line.cpp include CLI11 itself.
namespace CLI {
class App;
}  // namespace CLI

namespace qtool {

// ---- commands ----------------------------------------------------------------------

struct CommandContext {
  CLI::App& app;
  std::function<int()>& run;  // what the parsed command runs
};

using CommandRegistrar = void (*)(CommandContext&);

// Registers `add`; main calls every registrar in the order of registration,
// after the built-in commands are added.
struct RegisterCommands {
  explicit RegisterCommands(CommandRegistrar add);
};
[[nodiscard]] const std::vector<CommandRegistrar>& command_registrars();

// ---- drain destinations ----------------------------------------------------------

struct DrainOptions;

// Where a drain writes its entries.  Called on the drain's thread only, one
// batch at a time: entry() and lost() for each item of a batch in order, then
// flush().  reopen() on SIGHUP; close() once at the end (after a last flush).
// A sink that cannot write throws Error; the drain then ends with its code.
class DrainSink {
 public:
  virtual ~DrainSink() = default;
  virtual void entry(const Record& r) = 0;
  // `count` entries were evicted before the drain read them; with
  // `at_least` the count is a lower bound.
  virtual void lost(std::uint64_t count, bool at_least, std::int64_t ts_us) = 0;
  virtual void flush() = 0;
  virtual void reopen() {}
  virtual void close() { flush(); }
  // A sink that delivers later than it is handed a batch (a queue to a
  // collector) says how many batches, counted by their flush() from the
  // first, are settled: each of their entries and reports delivered,
  // refused by the receiver, or counted in a report of drops that was
  // delivered.  The drain takes from the ring only what is settled, so that
  // what a killed drain held is read again by the next one.  A sink that
  // has written a batch when flush() returns says nothing (nullopt).
  [[nodiscard]] virtual std::optional<std::uint64_t> settled() const { return std::nullopt; }
  // The entries that end what the sink holds already (a file it appends
  // to), oldest first, `most` at most; empty when it cannot tell.
  virtual std::vector<Record> last_written(std::size_t /*most*/) { return {}; }
};

// Makes a sink from the text after "NAME=" in --to (empty without "=").
using DrainSinkFactory =
    std::function<std::unique_ptr<DrainSink>(const std::string& arg, const DrainOptions& o)>;

struct RegisterDrainSink {
  RegisterDrainSink(std::string name, DrainSinkFactory make);
};
// The factory named `name`, or null.
[[nodiscard]] const DrainSinkFactory* find_drain_sink(const std::string& name);
[[nodiscard]] std::vector<std::string> drain_sink_names();

// ---- output formats ----------------------------------------------------------------

// One record as its line of output, newline included.
using RecordFormatter = std::function<std::string(const Record& r, const OutputOptions& o)>;

struct RegisterOutputFormat {
  RegisterOutputFormat(std::string name, RecordFormatter format);
};
[[nodiscard]] const RecordFormatter* find_output_format(const std::string& name);
// "text", "jsonl" and every registered name.
[[nodiscard]] std::vector<std::string> output_format_names();

}  // namespace qtool
