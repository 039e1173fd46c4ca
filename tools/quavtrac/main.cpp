// quavtrac: inspect, follow, drain, filter, steer and export the shared trace.
//
// Each command is added by a function of its own; the other commands add
// themselves through RegisterCommands (registry.hpp), most of them from
// command_line.cpp, and are added after the built-in ones.
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "filter_args.hpp"
#include "registry.hpp"
#include "report.hpp"
#include "tool.hpp"

#ifndef QTR_VERSION
// This fallback applies only when the build does not pass a version of its own. Whatever defines
// it must give a string, because main appends it to a std::string for --version.
#define QTR_VERSION "unknown"
#endif

namespace qtool {
namespace {

// main sets this text on the app and again on each top-level command, so the codes appear in their
// help too. It must stay in step with the exit codes that the commands return.
constexpr const char* kFooter =
    "Exit codes: 0 done, 1 failure, 2 bad arguments, 3 no trace segment, 4 damaged segment.";

// -n N: a count of entries, 1 or more; 0 and negative counts are refused
// (as an unsigned number "-5" would wrap around, and 0 would mean "all").
const CLI::Validator kAtLeastOne(
    [](std::string& v) -> std::string {
      // The scan stops at the first character that is not a digit. "-5" stops at 0 and "5x" before
      // its end, so both are refused, as is "000", which has no digit but 0. "007" passes. The
      // text is checked before it is converted, so a sign never reaches the unsigned count.
      std::size_t at = 0;
      while (at < v.size() && v[at] >= '0' && v[at] <= '9') ++at;
      if (at == 0 || at != v.size() || v.find_first_not_of('0') == std::string::npos)
        return "\"" + v + "\" is not a count of entries (1 or more)";
      // An empty result is how a CLI11 validator accepts a value; other text is the error message.
      return {};
    },
    "");

// The keys are the words a user may type and the values what the option stores. The options that
// use the map ignore case, so "ALWAYS" gives Colour::Always.
const std::map<std::string, Colour> kColours = {
    {"auto", Colour::Auto}, {"always", Colour::Always}, {"never", Colour::Never}};

// --format, --local-time, --utc, --raw and --color.
struct FormatArgs {
  std::string format = "text";
  bool local_time = false;
  bool utc = false;
  bool raw = false;
  Colour colour = Colour::Auto;

  // The options keep references to the members, so the object must outlive the parse; the callers
  // make theirs static for that reason. The registered format names are read when this runs, so a
  // format has to be registered before the command is added.
  void add(CLI::App* app, bool terminal) {
    app->add_option("--format", format,
                    "Output format: text (one line per entry), jsonl (JSON Lines), or another "
                    "registered format")
        ->check(CLI::IsMember(output_format_names()))
        ->capture_default_str();
    app->add_flag("--local-time", local_time,
                  "Text: ISO 8601 local time with its offset in place of the raw stamp");
    app->add_flag("--utc", utc, "Times in UTC (text: the ISO 8601 form)");
    app->add_flag("--raw", raw,
                  "Text: the bytes of each text as they are, control characters included");
    // A caller without terminal output passes false, and the command then refuses --color as an
    // unknown option.
    if (terminal)
      app->add_option("--color", colour, "Colour the text by class: auto, always or never")
          ->transform(CLI::CheckedTransformer(kColours, CLI::ignore_case))
          ->default_str("auto");
  }

  // Call this only after the parse, when the members hold the user's choices. Colour needs both a
  // command that writes to standard output and the consent of use_colour, which is not even asked
  // when `to_stdout` is false.
  [[nodiscard]] OutputOptions output(bool to_stdout) const {
    OutputOptions o;
    o.format = format;
    o.local_time = local_time;
    o.utc = utc;
    o.raw = raw;
    o.colour = to_stdout && use_colour(colour, STDOUT_FILENO);
    return o;
  }
};

// "main" falls through to 0, the number of the main buffer. Any other word would do so as well, so
// the strings passed here must first have gone through the check in add_ring_option.
int ring_id(const std::string& ring) {
  if (ring == "98") return 98;
  if (ring == "99") return 99;
  return 0;
}

void add_ring_option(CLI::App* c, std::string& ring, const char* what) {
  c->add_option("--ring", ring, what)
      ->check(CLI::IsMember({"main", "98", "99"}))
      ->capture_default_str();
}

// The options are static because CLI11 writes into them during the parse and the stored function
// reads them later, long after this function has returned. The other add_ functions follow the
// same pattern.
void add_status(CommandContext& ctx) {
  static StatusOptions o;
  static std::string colour = "auto";
  auto* c = ctx.app.add_subcommand("status", "The segment, its header, rings, drain and criteria");
  c->add_flag("--json", o.json, "One JSON object instead of text");
  c->add_flag("--utc", o.utc, "Times in UTC");
  c->add_option("--color", o.colour, "Headings in bold: auto, always or never")
      ->transform(CLI::CheckedTransformer(kColours, CLI::ignore_case))
      ->default_str("auto");
  // The callback fires inside app.parse and only stores what to do. main calls the stored function
  // afterwards, so an error of the command is not mistaken for an error in the arguments.
  c->callback([&run = ctx.run] { run = [] { return run_status(o); }; });
}

void add_show(CommandContext& ctx) {
  static ShowOptions o;
  static FilterArgs filter;
  static FormatArgs format;
  static std::string ring = "main";
  static bool no_pager = false;
  auto* c = ctx.app.add_subcommand("show", "A snapshot of the main buffer or a component buffer");
  add_ring_option(c, ring, "Which ring: main, 98 or 99");
  c->add_option("-n,--lines,--last", o.lines, "Only the newest N matching entries")
      ->type_name("N")
      ->check(kAtLeastOne);
  c->add_flag("--sort", o.sort, "Sort by time stamp (stable); a ring is in append order");
  c->add_flag("--no-pager", no_pager, "Do not pipe the output into $PAGER on a terminal");
  filter.add(c);
  format.add(c, true);
  c->callback([&run = ctx.run] {
    // The words are turned into options here and not when the command is added, because `ring`,
    // `filter` and `format` hold their final values only after the parse.
    run = [] {
      o.ring = ring_id(ring);
      o.filter = filter.filter();
      o.out = format.output(true);
      // The flag is worded as a refusal while the option asks for a pager, hence the negation.
      o.pager = !no_pager;
      return run_show(o);
    };
  });
}

// The options that follow and drain share.
void add_reader_options(CLI::App* c, FollowOptions& o, FilterArgs& filter, std::string& from) {
  // The word is kept as a string and becomes a StartAt in start_at, which the callers apply after
  // the parse.
  c->add_option("--from", from, "Start at the drain's read mark, at the oldest entry or at the end")
      ->check(CLI::IsMember({"mark", "begin", "end"}))
      ->capture_default_str();
  c->add_option("--interval", o.interval_ms,
                "Longest sleep between two reads, in milliseconds (10 to 5000)")
      ->check(CLI::Range(10, 5000).description(""))
      ->type_name("MS")
      ->capture_default_str();
  c->add_flag("--once", o.once, "Read what is there once, then exit");
  // In CLI11 the "!" makes --no-wait store false in the same variable that --wait sets to true.
  // With neither given, the default in FollowOptions stands.
  c->add_flag("--wait,!--no-wait", o.wait,
              "Wait for the segment to appear, and for a new one when it is removed (default); "
              "--no-wait fails instead");
  c->add_flag("--create", o.create, "Create the segment when there is none");
  filter.add(c);
}

// "mark" is the remaining case, so any word other than "begin" and "end" gives StartAt::Mark. The
// check on --from admits just these three.
StartAt start_at(const std::string& from) {
  return from == "begin" ? StartAt::Begin : from == "end" ? StartAt::End : StartAt::Mark;
}

void add_follow(CommandContext& ctx) {
  static FollowOptions o;
  static FilterArgs filter;
  static FormatArgs format;
  static std::string from = "mark";
  static std::size_t lines = 0;
  auto* c = ctx.app.add_subcommand(
      "follow", "Print the main buffer's new entries as they come, taking none from the drain");
  add_reader_options(c, o, filter, from);
  // The option itself is kept, so that the callback can ask whether it was given. The pointer
  // stays valid because `app` in main owns it and outlives the run.
  auto* n = c->add_option("-n,--lines", lines, "Start with the newest N matching entries")
                ->type_name("N")
                ->check(kAtLeastOne);
  format.add(c, true);
  c->callback([&run = ctx.run, n] {
    run = [n] {
      o.filter = filter.filter();
      o.out = format.output(true);
      o.start = start_at(from);
      // Without -n, `lines` is still 0, a count the validator would refuse. o.lines therefore
      // keeps its own default unless the option was really used.
      if (n->count() != 0) o.lines = lines;
      return run_follow(o);
    };
  });
}

void add_drain(CommandContext& ctx) {
  static DrainOptions o;
  static FilterArgs filter;
  static FormatArgs format;
  static std::string from = "mark";
  auto* c = ctx.app.add_subcommand(
      "drain", "The one consumer of record: write the main buffer's new entries to a file");
  c->add_option("-o,--output", o.file, "The file to append to (created with its directory)");
  c->add_option("--to", o.to, "Where the entries go: file (-o FILE), or a registered sink")
      ->type_name("SINK[=ARG]")
      ->capture_default_str();
  // The transform turns a size with a unit into bytes before it is stored: 64MiB becomes 64 * 1024
  // * 1024 = 67108864. With false as its argument, AsSizeValue counts KB in 1024s, just like KiB.
  c->add_option("--max-size", o.max_size,
                "Rotate the file before it grows past SIZE, e.g. 64MiB (0: never)")
      ->transform(CLI::AsSizeValue(false).description(""))
      ->type_name("SIZE")
      ->default_str("0");
  c->add_option("--keep", o.keep, "How many rotated files to keep (0 to 1000)")
      ->check(CLI::Range(0, 1000).description(""))
      ->type_name("N")
      ->capture_default_str();
  c->add_flag("--throttle", o.throttle, "Ask writers to slow down while the drain lags");
  c->add_flag("--force", o.force, "Append to a file owned by another user or writable by others");
  add_reader_options(c, o, filter, from);
  // The format options are declared here one by one instead of through FormatArgs::add, with help
  // texts that speak of the file. They fill the same struct, so output() works as it does for the
  // other commands.
  c->add_option("--format", format.format, "File format: text, jsonl or a registered format")
      ->check(CLI::IsMember(output_format_names()))
      ->capture_default_str();
  c->add_flag("--local-time", format.local_time,
              "Text: ISO 8601 local time with its offset in place of the raw stamp");
  c->add_flag("--utc", format.utc, "Times in UTC (text: the ISO 8601 form)");
  c->add_flag("--raw", format.raw, "Text: the bytes of each text as they are");
  c->callback([&run = ctx.run] {
    run = [] {
      o.filter = filter.filter();
      // The false says that the entries do not go to standard output, which keeps colour codes out
      // of the file even when the tool runs on a terminal.
      o.out = format.output(false);
      o.start = start_at(from);
      return run_drain(o);
    };
  });
}

void add_export(CommandContext& ctx) {
  static ExportOptions o;
  static FilterArgs filter;
  static std::string format = "chrome";
  static std::string ring = "main";
  auto* c = ctx.app.add_subcommand("export", "Write a Trace Event file for trace viewers");
  // With one accepted word the callback has nothing to pass on. A second format would also need a
  // way to reach run_export.
  c->add_option("--format", format, "Export format")
      ->check(CLI::IsMember({"chrome"}))
      ->capture_default_str();
  c->add_option("-i,--input", o.inputs,
                "Files written by drain or show (text or jsonl), read in order; a file stands for "
                "its rotated set (FILE.N ... FILE.1, FILE); - for standard input")
      ->type_name("FILE");
  c->add_option("-o,--output", o.output, "The file to write (default: standard output)");
  add_ring_option(c, ring, "Which live ring: main, 98 or 99");
  c->add_option("-n,--lines", o.lines, "Only the newest N matching entries")
      ->type_name("N")
      ->check(kAtLeastOne);
  c->add_flag("--sort", o.sort, "Sort a drained file by time stamp (the live ring always is)");
  filter.add(c);
  c->callback([&run = ctx.run] {
    run = [] {
      o.ring = ring_id(ring);
      o.filter = filter.filter();
      return run_export(o);
    };
  });
}

// The subcommands store their own functions, and the plain command falls back to showing the
// lines. At most one subcommand is accepted in a call, which lets set and add share one set of
// arguments.
void add_criteria(CommandContext& ctx) {
  auto* c = ctx.app.add_subcommand("criteria", "Show or change the ten criteria lines");
  c->require_subcommand(0, 1);
  c->callback([&run = ctx.run] {
    // CLI11 runs the callback of a subcommand before that of its parent, so `run` is already
    // filled when one was named. Without the test, "criteria reset" would only show the lines.
    if (!run) run = [] { return run_criteria_show(); };
  });
  c->add_subcommand("show", "Show the ten lines")->callback([&run = ctx.run] {
    run = [] { return run_criteria_show(); };
  });
  struct SetArgs {
    int line = -1;
    std::string prefix;
    std::int64_t pid = 0;
    std::int64_t tid = 0;
  };
  // Static, so that the lambda below can use it without a capture and the values last until the
  // command runs. Only set fills `line`; add leaves it alone and passes -1 itself.
  static SetArgs args;
  auto add_line_options = [](CLI::App* s) {
    s->add_option("prefix", args.prefix, "Component prefix, or * for every component")->required();
    s->add_option("--pid", args.pid, "Only this process (0: any; the forms of show --pid)")
        ->transform(id_form(true));
    s->add_option("--tid", args.tid, "Only this thread (0: any)")->transform(id_form(true));
    // Words such as -F look like options that nobody declared. Allowing extras collects them, and
    // remaining() hands them to parse_criterion in the callbacks.
    s->allow_extras();  // the flag words: +T -F ...
    // Commands inherit fallthrough from the app. Left on here, it would offer the flag words to
    // the parent commands, and they would not end up in this command's remaining(). A global
    // option therefore has to come before the word set or add.
    s->fallthrough(false);
    s->footer(
        "FLAGS: words of + or - followed by class letters, e.g. +TF -D. "
        "The first matching line decides.");
  };
  auto* set = c->add_subcommand("set", "Set line LINE: PREFIX FLAGS... [--pid] [--tid]");
  set->add_option("line", args.line, "Line 0 to 9")->required()->check(CLI::Range(0, 9));
  add_line_options(set);
  // remaining() is read when the stored function runs, once the parse has collected all the flag
  // words. `set` is a pointer into the tree that main's app owns, so capturing it by value is
  // enough.
  set->callback([&run = ctx.run, set] {
    run = [set] {
      return run_criteria_set(args.line,
                              parse_criterion(args.prefix, set->remaining(), args.pid, args.tid));
    };
  });
  auto* add = c->add_subcommand("add", "Set the first unused line: PREFIX FLAGS...");
  add_line_options(add);
  add->callback([&run = ctx.run, add] {
    run = [add] {
      // The -1 stands in place of a line number, since the user names none with add.
      return run_criteria_set(-1,
                              parse_criterion(args.prefix, add->remaining(), args.pid, args.tid));
    };
  });
  static int clear_line = 0;
  auto* clear = c->add_subcommand("clear", "Take line LINE out of use");
  clear->add_option("line", clear_line, "Line 0 to 9")->required()->check(CLI::Range(0, 9));
  clear->callback([&run = ctx.run] { run = [] { return run_criteria_clear(clear_line); }; });
  c->add_subcommand("reset", "Restore the lines the segment was created with")
      ->callback([&run = ctx.run] { run = [] { return run_criteria_reset(); }; });
}

void add_switches(CommandContext& ctx) {
  static std::string memcalls;
  auto* mem = ctx.app.add_subcommand("memcalls", "Show or switch the tracing of heap calls");
  mem->add_option("state", memcalls, "on or off")->check(CLI::IsMember({"on", "off"}));
  mem->callback([&run = ctx.run] {
    // As with criteria, a subcommand that was added under memcalls has stored its function by now
    // and must win. The state word is optional, and without it run_memcalls gets an empty string.
    if (!run) run = [] { return run_memcalls(memcalls); };
  });
  static std::string throttle;
  auto* thr = ctx.app.add_subcommand("throttle", "Show or switch the writer throttle");
  thr->add_option("state", throttle, "on or off")->check(CLI::IsMember({"on", "off"}));
  thr->callback([&run = ctx.run] { run = [] { return run_throttle(throttle); }; });
}

// A second way into run_show, with the ring given as a positional number instead of --ring. The id
// is already the ring number, so ring_id is not needed, and no filter is offered.
void add_component(CommandContext& ctx) {
  static ShowOptions o;
  static int id = 0;
  static FormatArgs format;
  auto* c = ctx.app.add_subcommand("component", "Print component buffer 98 or 99");
  c->add_option("id", id, "98 or 99")->required()->check(CLI::IsMember({98, 99}));
  c->add_flag("--clear", o.clear, "Empty the buffer once it has been read");
  format.add(c, true);
  c->callback([&run = ctx.run] {
    run = [] {
      o.ring = id;
      o.out = format.output(true);
      return run_show(o);
    };
  });
}

void add_remove(CommandContext& ctx) {
  static bool yes = false;
  auto* c = ctx.app.add_subcommand("remove",
                                   "Remove the segment, both semaphore sets and the drain lease");
  c->add_flag("--yes", yes, "Remove even while processes are attached");
  c->callback([&run = ctx.run] { run = [] { return run_remove(yes); }; });
}

// The message for a first word that names no command ("quavtrac bogus"), or
// nullopt.  The words before it are the global options.
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
  // Called without a filter, get_subcommands returns only the commands that were parsed, and at
  // this point nothing has been. The filter that accepts everything gives the whole list.
  std::vector<std::string> names;
  for (const CLI::App* c : app.get_subcommands([](CLI::App*) { return true; }))
    names.push_back(c->get_name());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") return std::nullopt;
    // This option takes the next word as its value, so that word is skipped too: in
    // "--lock-timeout 5s bogus" the word to judge is "bogus", not "5s". The form with "=" is one
    // word and is skipped below. Another global option with a separate value needs the same
    // treatment.
    if (a == "--lock-timeout") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    // The loop ends at the first word that is not an option: a known name leaves the rest to the
    // parser, any other one yields the message. Later words are arguments and are never looked at.
    for (const std::string& n : names)
      if (n == a) return std::nullopt;
    std::string text = "quavtrac: \"" + a + "\" is not a command; the commands are:";
    for (const std::string& n : names) text += " " + n;
    return text + "\n(quavtrac --help describes them)\n";
  }
  // Reached when there are only options, as in "quavtrac --help", or no words at all; the parser
  // deals with those.
  return std::nullopt;
}

// Standard output flushed at the end: a failed write is an error (a full
// disk, for one); a reader that went away is not.
int finish_stdout(int code) {
  // Both tests are needed: the flush finds errors in what was still buffered, and ferror remembers
  // a write that failed earlier.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return code;
  if (errno == EPIPE) return code;
  std::fprintf(stderr, "quavtrac: %s\n", errno_text("cannot write the output").c_str());
  // A command that has already failed keeps its own, more precise code; only a success is turned
  // into a failure.
  return code == kExitOk ? kExitFailure : code;
}

}  // namespace
}  // namespace qtool

namespace {
// The library's repair reports: standard output is the tool's data stream.
void report_to_stderr(const char* line, std::size_t length) noexcept {
  // The length is passed on as given, so the line need not end in a NUL.
  std::fwrite(line, 1, length, stderr);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qtool;
  // Installed before anything else, so that a report made by any later step cannot mix with the
  // data on standard output.
  quavtrac::set_report_sink(report_to_stderr);
  // A closed output is a write error to handle (quietly, for a pipe), never a
  // death by SIGPIPE with the consumer flags still set.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Inspect, follow, drain, filter, steer and export the shared trace of libquavtrac."};
  app.footer(kFooter);
  app.require_subcommand(1);
  // Lets a global option such as --lock-timeout stand after the command name. New subcommands copy
  // this setting from their parent, so it has to be made before the commands are added.
  app.fallthrough();
  app.set_help_all_flag("--help-all", "Help on every command");
  app.get_formatter()->column_width(34);
  app.set_version_flag("--version", std::string("quavtrac ") + QTR_VERSION);
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    return "quavtrac: " + CLI::FailureMessage::simple(a, e);
  });
  // The transform runs first and gives milliseconds, and the range is checked on the result: "5s"
  // becomes 5 * 1000 = 5000, and the upper bound is one hour. A bare number counts as
  // milliseconds. Units are case-sensitive, so "5S" is refused.
  app.add_option("--lock-timeout", g_options.lock_timeout_ms,
                 "Longest wait for the buffer lock: a number of milliseconds, or with a unit "
                 "(500ms, 5s)")
      ->transform(CLI::AsNumberWithUnit(std::map<std::string, unsigned>{{"ms", 1}, {"s", 1000}},
                                        CLI::AsNumberWithUnit::CASE_SENSITIVE)
                      .description(""))
      ->check(CLI::Range(1u, 3'600'000u).description(""))
      ->type_name("TIME")
      ->default_str("5s");

  // The callbacks hold references to this variable, so it must live until the parse is over. It
  // stays empty until one of them stores a command.
  std::function<int()> run;
  CommandContext ctx{app, run};
  for (CommandRegistrar add : {add_status, add_show, add_follow, add_drain, add_export,
                               add_criteria, add_switches, add_component, add_remove})
    add(ctx);
  for (CommandRegistrar add : command_registrars()) add(ctx);
  for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) c->footer(kFooter);

  // Checked before the parse, so that a mistyped command gets the list of names instead of the
  // parser's general message.
  if (const std::optional<std::string> unknown = unknown_command(app, argc, argv)) {
    std::fprintf(stderr, "%s", unknown->c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with code 0. exit prints the text for
    // either kind, and its other codes are all folded into kExitUsage.
    const int rc = app.exit(e);
    return finish_stdout(rc == 0 ? kExitOk : kExitUsage);
  }

  try {
    return finish_stdout(run ? run() : kExitUsage);
  } catch (const Error& e) {
    // Flushed first, so that output already produced comes before the message when both streams go
    // to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "quavtrac: %s\n", e.what());
    return e.code;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quavtrac: %s\n", e.what());
    return kExitFailure;
  }
}
