// quavtrac: inspect, follow, drain, filter, steer and export the shared trace.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "core.hpp"
#include "report.hpp"
#include "tool.hpp"

namespace {

using namespace qtool;

constexpr const char* kFooter =
    "Exit codes: 0 done, 1 failure, 2 bad arguments, 3 no trace segment, 4 damaged segment.";

// The filter options of show, follow, drain and export.
struct FilterArgs {
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::string component;
  std::string classes;

  void add(CLI::App* app) {
    app->add_option("--pid", pid, "Only entries of this process")->check(CLI::Range(1, 0x7FFFFFFF));
    app->add_option("--tid", tid, "Only entries of this thread")->check(CLI::Range(1, 0x7FFFFFFF));
    app->add_option("--component", component,
                    "Only entries whose component tag begins with PREFIX (case-sensitive)")
        ->type_name("PREFIX");
    app->add_option("--class", classes, "Only entries of these classes, e.g. T,F")
        ->type_name("T,F,D,L");
  }

  [[nodiscard]] Filter filter() const {
    Filter f;
    if (pid != 0) f.pid = pid;
    if (tid != 0) f.tid = tid;
    f.component = component;
    if (!classes.empty()) f.classes = parse_class_list(classes);
    return f;
  }
};

// --format and --local-time of show, follow and drain.
struct FormatArgs {
  std::string format = "text";
  bool local_time = false;

  void add(CLI::App* app) {
    app->add_option("--format", format, "Output format: text (fetched lines) or jsonl (JSON Lines)")
        ->check(CLI::IsMember({"text", "jsonl"}))
        ->capture_default_str();
    app->add_flag("--local-time", local_time, "Text: local date and time in place of raw seconds");
  }

  [[nodiscard]] OutputOptions output(bool to_stdout) const {
    OutputOptions o;
    o.format = format == "jsonl" ? Format::Jsonl : Format::Text;
    o.local_time = local_time;
    o.decorate = to_stdout && decorate_stdout();
    return o;
  }
};

int ring_id(const std::string& ring) {
  if (ring == "98") return 98;
  if (ring == "99") return 99;
  return 0;
}

// The library's repair reports: standard output is the tool's data stream.
void report_to_stderr(const char* line, std::size_t length) noexcept {
  std::fwrite(line, 1, length, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  quavtrac::set_report_sink(report_to_stderr);
  CLI::App app{"Inspect, follow, drain, filter, steer and export the shared trace of libquavtrac."};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Help on every command");

  std::function<int()> run;

  // status
  StatusOptions status;
  auto* c_status = app.add_subcommand("status", "The segment, its header, rings and criteria");
  c_status->add_flag("--json", status.json, "One JSON object instead of text");
  c_status->callback([&] { run = [&] { return run_status(status); }; });

  // show
  ShowOptions show;
  FilterArgs show_filter;
  FormatArgs show_format;
  std::string show_ring = "main";
  auto* c_show = app.add_subcommand("show", "A snapshot of the main buffer or a component buffer");
  c_show->add_option("--ring", show_ring, "Which ring: main, 98 or 99")
      ->check(CLI::IsMember({"main", "98", "99"}))
      ->capture_default_str();
  c_show->add_option("--last", show.last, "Only the newest N matching entries")->type_name("N");
  show_filter.add(c_show);
  show_format.add(c_show);
  c_show->callback([&] {
    run = [&] {
      show.ring = ring_id(show_ring);
      show.filter = show_filter.filter();
      show.out = show_format.output(true);
      return run_show(show);
    };
  });

  // follow and drain
  FollowOptions follow;
  FilterArgs follow_filter;
  FormatArgs follow_format;
  std::string follow_from = "mark";
  std::string max_size = "0";
  auto add_consumer_options = [&](CLI::App* c) {
    c->add_option("--from", follow_from,
                  "Start at the consumer's read mark, at the oldest entry or at the end")
        ->check(CLI::IsMember({"mark", "begin", "end"}))
        ->capture_default_str();
    c->add_flag("--throttle", follow.throttle, "Ask writers to slow down while this consumer lags");
    c->add_option("--interval", follow.interval_ms,
                  "Longest sleep between two reads, in milliseconds")
        ->check(CLI::Range(10, 5000))
        ->capture_default_str();
    c->add_flag("--once", follow.once, "Read what is unread once, then exit");
    c->add_flag("!--no-wait", follow.wait, "Fail at once when there is no segment");
    c->add_flag("--create", follow.create, "Create the segment when there is none");
    follow_filter.add(c);
  };
  auto consumer_options = [&](bool to_stdout) {
    follow.filter = follow_filter.filter();
    follow.out = follow_format.output(to_stdout);
    follow.start = follow_from == "begin" ? StartAt::Begin
                   : follow_from == "end" ? StartAt::End
                                          : StartAt::Mark;
  };
  auto* c_follow = app.add_subcommand("follow", "Print the main buffer's new entries as they come");
  add_consumer_options(c_follow);
  follow_format.add(c_follow);
  c_follow->callback([&] {
    run = [&] {
      consumer_options(true);
      return run_follow(follow);
    };
  });

  auto* c_drain = app.add_subcommand("drain", "Write the main buffer's new entries into a file");
  c_drain->add_option("-o,--output", follow.file, "The file to append to")->required();
  c_drain->add_option("--max-size", max_size, "Rotate the file before it grows past SIZE (0: never)")
      ->type_name("SIZE")
      ->capture_default_str();
  c_drain->add_option("--keep", follow.keep, "How many rotated files to keep")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  add_consumer_options(c_drain);
  c_drain->add_option("--format", follow_format.format, "File format: text or jsonl")
      ->check(CLI::IsMember({"text", "jsonl"}))
      ->capture_default_str();
  c_drain->add_flag("--local-time", follow_format.local_time,
                    "Text: local date and time in place of raw seconds");
  c_drain->callback([&] {
    run = [&] {
      consumer_options(false);
      follow.max_size = parse_size(max_size);
      return run_drain(follow);
    };
  });

  // export
  ExportOptions exp;
  FilterArgs export_filter;
  std::string export_format = "chrome";
  std::string export_ring = "main";
  auto* c_export = app.add_subcommand("export", "Write a Trace Event file for trace viewers");
  c_export->add_option("--format", export_format, "Export format")
      ->check(CLI::IsMember({"chrome"}))
      ->capture_default_str();
  c_export->add_option("-i,--input", exp.input, "A file written by drain (text or jsonl)");
  c_export->add_option("-o,--output", exp.output, "The file to write (default: standard output)");
  c_export->add_option("--ring", export_ring, "Which live ring: main, 98 or 99")
      ->check(CLI::IsMember({"main", "98", "99"}))
      ->capture_default_str();
  export_filter.add(c_export);
  c_export->callback([&] {
    run = [&] {
      exp.ring = ring_id(export_ring);
      exp.filter = export_filter.filter();
      return run_export(exp);
    };
  });

  // criteria
  auto* c_criteria = app.add_subcommand("criteria", "Show or change the ten criteria lines");
  c_criteria->require_subcommand(0, 1);
  c_criteria->callback([&] {
    if (!run) run = [] { return run_criteria_show(); };
  });
  c_criteria->add_subcommand("show", "Show the ten lines")->callback([&] {
    run = [] { return run_criteria_show(); };
  });
  struct SetArgs {
    int line = -1;
    std::string prefix;
    std::int64_t pid = 0;
    std::int64_t tid = 0;
  };
  SetArgs set_args;
  auto add_line_options = [&](CLI::App* c) {
    c->add_option("prefix", set_args.prefix, "Component prefix, or * for every component")
        ->required();
    c->add_option("--pid", set_args.pid, "Only this process (0: any)");
    c->add_option("--tid", set_args.tid, "Only this thread (0: any)");
    c->allow_extras();  // the flag words: +T -F ...
    c->footer("FLAGS: words of + or - followed by class letters, e.g. +TF -D. "
              "The first matching line decides.");
  };
  auto* c_set = c_criteria->add_subcommand("set", "Set line LINE: PREFIX FLAGS... [--pid] [--tid]");
  c_set->add_option("line", set_args.line, "Line 0 to 9")->required()->check(CLI::Range(0, 9));
  add_line_options(c_set);
  c_set->callback([&, c_set] {
    run = [&, c_set] {
      return run_criteria_set(set_args.line, parse_criterion(set_args.prefix, c_set->remaining(),
                                                             set_args.pid, set_args.tid));
    };
  });
  auto* c_add = c_criteria->add_subcommand("add", "Set the first unused line: PREFIX FLAGS...");
  add_line_options(c_add);
  c_add->callback([&, c_add] {
    run = [&, c_add] {
      return run_criteria_set(-1, parse_criterion(set_args.prefix, c_add->remaining(),
                                                  set_args.pid, set_args.tid));
    };
  });
  int clear_line = 0;
  auto* c_clear = c_criteria->add_subcommand("clear", "Take line LINE out of use");
  c_clear->add_option("line", clear_line, "Line 0 to 9")->required()->check(CLI::Range(0, 9));
  c_clear->callback([&] { run = [&] { return run_criteria_clear(clear_line); }; });
  c_criteria->add_subcommand("reset", "Restore the lines the segment was created with")
      ->callback([&] { run = [] { return run_criteria_reset(); }; });

  // memcalls, throttle
  std::string memcalls;
  auto* c_mem = app.add_subcommand("memcalls", "Show or switch the tracing of heap calls");
  c_mem->add_option("state", memcalls, "on or off")->check(CLI::IsMember({"on", "off"}));
  c_mem->callback([&] { run = [&] { return run_memcalls(memcalls); }; });
  std::string throttle;
  auto* c_thr = app.add_subcommand("throttle", "Show or switch the writer throttle");
  c_thr->add_option("state", throttle, "on or off")->check(CLI::IsMember({"on", "off"}));
  c_thr->callback([&] { run = [&] { return run_throttle(throttle); }; });

  // component
  ShowOptions comp;
  int comp_id = 0;
  FormatArgs comp_format;
  auto* c_comp = app.add_subcommand("component", "Print component buffer 98 or 99");
  c_comp->add_option("id", comp_id, "98 or 99")->required()->check(CLI::IsMember({98, 99}));
  c_comp->add_flag("--clear", comp.clear, "Empty the buffer once it has been read");
  comp_format.add(c_comp);
  c_comp->callback([&] {
    run = [&] {
      comp.ring = comp_id;
      comp.out = comp_format.output(true);
      return run_show(comp);
    };
  });

  // remove
  bool yes = false;
  auto* c_remove = app.add_subcommand("remove", "Remove the segment and both semaphore sets");
  c_remove->add_flag("--yes", yes, "Remove even while processes are attached");
  c_remove->callback([&] { run = [&] { return run_remove(yes); }; });

  add_postmortem_commands(app, run);

  for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) c->footer(kFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  try {
    return run ? run() : kExitUsage;
  } catch (const Error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quavtrac: %s\n", e.what());
    return e.code;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quavtrac: %s\n", e.what());
    return kExitFailure;
  }
}
