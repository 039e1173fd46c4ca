// The command lines of the in-tree commands beyond main's built-in ones: the
// options, validators and callbacks of core, init, memcalls record and
// report, private, top and the shipping options of the drain, and the option
// sets that several commands share (the filters, and the output of a private
// buffer read post mortem).
//
// They are defined here, and not beside each command's behaviour, because
// CLI11 is a header-only library whose header is costly to compile: only
// this source and main.cpp include it, and the command sources expose their
// option structs and run functions in their headers.  A command's options
// are found here, what it does in its own source.
//
// The registrars are registered in the order the commands' sources were
// linked in: each may extend a command added before it (memcalls, drain),
// and the order is the order of the help.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "core.hpp"
#include "filter_args.hpp"
#include "heap_record_reader.hpp"
#include "memcalls.hpp"
#include "private.hpp"
#include "registry.hpp"
#include "ring_print.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

// ---- the shared option sets -------------------------------------------------------------

CLI::Validator id_form(bool zero_ok) {
  // CLI11 passes the option's text by reference and takes an empty returned string as success, any
  // other as the error to show. zero_ok is captured by value because the lambda is called during
  // the parse, after id_form has returned.
  return CLI::Validator(
      [zero_ok](std::string& text) {
        // The whole check rests on parse_id_text: an empty optional means the text has none of the
        // accepted forms, and a value of 0 is judged separately by zero_ok.
        const std::optional<std::int64_t> v = parse_id_text(text);
        if (!v || (*v == 0 && !zero_ok))
          return "\"" + text +
                 "\" is not an id: decimal (26424), or hexadecimal as the text output shows it, "
                 "8 digits (00006738), or with 0x (0x6738)";
        // The text is rewritten in decimal, so CLI11's own conversion to the option's integer sees
        // one form whatever the user typed: 00006738 and 0x6738 both become 26424 (6*4096 + 7*256
        // + 3*16 + 8).
        text = std::to_string(*v);
        return std::string();
      },
      "", "ID");
}

// Binds the filter options to this object's own fields. CLI11 keeps references to them and writes
// them during the parse, so the FilterArgs must stay at its address until the parse is over.
void FilterArgs::add(CLI::App* app) {
  // Attached with transform and not check: id_form rewrites the text, and CLI11 passes on a
  // changed text only from a transforming validator. With check, the hexadecimal forms would reach
  // the integer conversion as typed.
  app->add_option("--pid", pid,
                  "Only entries of this process: decimal, or hexadecimal as the text output "
                  "shows it (8 digits, or 0x...)")
      ->transform(id_form())
      ->type_name("PID");
  app->add_option("--tid", tid, "Only entries of this thread (the forms of --pid)")
      ->transform(id_form())
      ->type_name("TID");
  app->add_option("--component", component,
                  "Only entries whose component tag begins with PREFIX (case-sensitive)")
      ->type_name("PREFIX");
  app->add_option("--class", classes, "Only entries of these classes, e.g. T,F")
      ->type_name("T,F,D,L");
  app->add_option("-g,--grep", grep,
                  "Only entries whose text matches PATTERN (extended regular expression; "
                  "case-insensitive unless it has upper case)")
      ->type_name("PATTERN");
  app->add_option("-S,--since", since,
                  "Only entries at or after TIME: ISO 8601, now, today, yesterday, or relative "
                  "such as -10min")
      ->type_name("TIME");
  app->add_option("-U,--until", until, "Only entries at or before TIME (as --since)")
      ->type_name("TIME");
}

// Adds the filters first and then the output options, so a command that prints entries gets both
// sets with one call. As with the filters, the PrintArgs object must outlive the parse.
void PrintArgs::add(CLI::App* c) {
  filter.add(c);
  c->add_option("-n,--lines,--last", o.last, "Only the newest N matching entries")->type_name("N");
  // The list is taken at the moment the options are added and copied into the IsMember check
  // below. A format registered after this call would be refused on the command line.
  std::vector<std::string> formats = output_format_names();
  // chrome is appended by hand to the names that output_format_names returns; without this line
  // the check would refuse it although the help text offers it.
  formats.push_back("chrome");
  // capture_default_str records the value o.format holds right now for the help, so a default must
  // be set before add is called.
  c->add_option("--format", o.format,
                "Output format: text (one line per entry), jsonl (JSON Lines), chrome (a Trace "
                "Event file), or another registered format")
      ->check(CLI::IsMember(formats))
      ->capture_default_str();
  c->add_flag("--local-time", o.out.local_time,
              "Text: ISO 8601 local time with its offset in place of the raw stamp");
  c->add_flag("--utc", o.out.utc, "Times in UTC (text: the ISO 8601 form)");
  c->add_flag("--raw", o.out.raw,
              "Text: the bytes of each text as they are, control characters included");
}

// ---- core -------------------------------------------------------------------------------

namespace {

void add_postmortem_commands(CommandContext& ctx) {
  CLI::App& app = ctx.app;
  // A reference to ctx.run itself, which the callback below captures. The std::function must
  // therefore still exist when CLI11 invokes the callback during the parse.
  std::function<int()>& run = ctx.run;
  // These live as long as main's parse and run.
  static CoreOptions core;
  static PrintArgs core_print;
  static std::string core_at;
  auto* c_core =
      app.add_subcommand("core", "The private buffer of a crashed process, from its core file");
  c_core
      ->add_option("file", core.file,
                   "An ELF core file (kernel, gcore or coredumpctl dump); - for standard input "
                   "(coredumpctl dump PID | quavtrac core -)")
      ->required();
  c_core->add_option("--exe", core.exe,
                     "The program (or the library's shared object) that ran: its symbols place the "
                     "buffer when the core holds several");
  c_core->add_option("--at", core_at, "The address of the buffer, among several")
      ->type_name("ADDRESS");
  core_print.add(c_core);
  // The callback does not do the work; it stores the work in run, to be called once the parse is
  // over. The inner lambda needs no captures because the option variables are static.
  c_core->callback([&run] {
    run = [] {
      // An empty core_at stands for --at not given, and core.at then keeps its initial value. The
      // address is parsed here, when the command runs, so a bad one is raised from the run and not
      // from CLI11's parse.
      if (!core_at.empty()) core.at = parse_address(core_at);
      // The print options are collected here and not when the command is registered, because the
      // fields behind them are filled during the parse.
      core.out = core_print.options();
      return run_core(core);
    };
  });
}

// Objects at namespace scope in one source are initialised from top to bottom, so the position of
// this definition among the other registrars sets its turn. Moving one moves its registration too.
const RegisterCommands registered_core{add_postmortem_commands};

// ---- init -------------------------------------------------------------------------------

void add_init(CommandContext& ctx) {
  // Static because both CLI11's references and the stored run lambda use it after add_init has
  // returned; a local variable would be gone by then.
  static InitOptions o;
  auto* c = ctx.app.add_subcommand(
      "init",
      "Create (or re-own) the segment, the semaphore sets and the drain lease for one group");
  c->add_option("--group", o.group, "The group whose members may trace and read")->required();
  c->add_option("--mode", o.mode, "Permission bits, octal")->capture_default_str();
  c->callback([&run = ctx.run] { run = [] { return run_init(o); }; });
}

const RegisterCommands registered_init{add_init};

// ---- memcalls record --------------------------------------------------------------------

void add_record(CommandContext& ctx) {
  static RecordOptions o;
  // get_subcommand throws when the name is unknown, so memcalls must have been added before this
  // registrar runs.
  CLI::App* mem = ctx.app.get_subcommand("memcalls");
  auto* c = mem->add_subcommand(
      "record", "Run a program with every heap call of its processes written to record files");
  c->add_option(
       "-o,--output", o.output,
       "Record file prefix: each process image writes PREFIX.PID (PREFIX.PID.N after exec)")
      ->capture_default_str();
  c->add_option("command", o.command, "The program and its arguments (after --)")->required();
  // Once the first word of the program is met, the words after it are taken as positionals too. In
  // "record -o p prog -o x" the second -o thus goes to prog and does not replace the record
  // prefix.
  c->positionals_at_end();
  c->prefix_command();
  c->callback([&run = ctx.run] { run = [] { return run_record(o); }; });
}

const RegisterCommands registered_memcalls_record{add_record};

// ---- memcalls report --------------------------------------------------------------------

// memcalls report, beside the switch of the built-in memcalls command.
void add_report(CommandContext& ctx) {
  static MemcallsReportOptions o;
  // Zero stands for "no --pid given"; the run lambda copies pid into o.pid only when it differs
  // from zero.
  static std::int32_t pid = 0;
  static std::string ring = "main";
  static std::vector<std::string> files;
  static std::string svg;
  CLI::App* mem = ctx.app.get_subcommand("memcalls");
  auto* c = mem->add_subcommand(
      "report", "Blocks still live, double frees and frees of unknown blocks, by call site");
  // allow_extra_args(false) lets each -i take a single value. In "-i a b", a goes to o.inputs and
  // b to the positional files; otherwise the vector option would take both.
  c->add_option("-i,--input", o.inputs,
                "A file written by drain (text or jsonl), with the older files of its rotated set; "
                "- for standard input; may be given several times, read in order")
      ->allow_extra_args(false);
  c->add_option("--ring", ring, "Which live ring: main, 98 or 99")
      ->check(CLI::IsMember({"main", "98", "99"}))
      ->capture_default_str();
  c->add_option("--pid", pid, "Only this process")->transform(id_form());
  c->add_flag("--json", o.json, "One JSON object instead of text");
  c->add_option("files", files,
                "Heap record files written by memcalls record, or drained files (as -i)");
  c->add_option("--svg", svg, "Heap record files: draw heap in use over time into this SVG file");
  c->footer(
      "Exit status: 0 when the input is complete; 5 when it is not (entries lost, a file of a "
      "rotated set missing, heap calls that lost messages, lines that cannot be read): the report "
      "is printed all the same, with what is missing on its first lines; 1, 2, 3 or 4 as for "
      "every command.");
  c->callback([&run = ctx.run] {
    run = [] {
      // The IsMember check has already limited ring to three values, so the final 0 can only mean
      // main.
      o.ring = ring == "98" ? 98 : ring == "99" ? 99 : 0;
      if (pid != 0) o.pid = pid;
      // Heap records are told from drained files by their magic.
      const auto records = std::count_if(files.begin(), files.end(), is_heap_record);
      // Either no positional file is a heap record, or all of them are and -i is unused. With
      // three files of which two are records, 2 != 3 and the call is refused; so are two records
      // beside one -i. The cast matches the signed count that count_if returns.
      if (records != 0 && (records != static_cast<long>(files.size()) || !o.inputs.empty()))
        throw Error(kExitUsage, "heap record files and drained files cannot be read together");
      if (records != 0) return run_record_report(files, o.json, svg);
      // Reached only when no file is a heap record, so a given --svg has nothing to draw from and
      // is reported as a usage error.
      if (!svg.empty()) throw Error(kExitUsage, "--svg: only for heap record files");
      // Positional files go after those given with -i, whatever their order on the command line:
      // "b -i a" is read as a, then b.
      o.inputs.insert(o.inputs.end(), files.begin(), files.end());
      return run_memcalls_report(o);
    };
  });
}

const RegisterCommands registered_memcalls_report{add_report};

// ---- private ----------------------------------------------------------------------------

void add_private_commands(CommandContext& ctx) {
  CLI::App& app = ctx.app;
  // The callbacks of list, show and clean assign to this one function, and each overwrites what it
  // held.
  std::function<int()>& run = ctx.run;
  // These live as long as main's parse and run.
  static PrivateOptions priv;
  static PrintArgs priv_print;
  static std::string older;
  auto* c_priv =
      app.add_subcommand("private", "Private buffers kept in files (QUILM_TRACE_PRIVATE_DIR)");
  // Exactly one of list, show and clean must follow; "private" alone is a parse error, which is
  // why it has no callback of its own.
  c_priv->require_subcommand(1);
  // The option belongs to private itself, and its value reaches all three subcommands through the
  // priv object they share.
  c_priv->add_option(
      "--dir", priv.dir,
      "The directory of the files (default: $QUILM_TRACE_PRIVATE_DIR, else /dev/shm)");
  auto* c_list = c_priv->add_subcommand(
      "list", "Every file: pid, program, alive or dead, entries, newest stamp");
  c_list->add_flag("--json", priv.json, "JSON Lines instead of a table");
  c_list->callback([&run] { run = [] { return run_private_list(priv); }; });
  auto* c_pshow = c_priv->add_subcommand("show", "The entries of one file, as show prints them");
  c_pshow->add_option("target", priv.target, "A process id, or the path of a file")->required();
  priv_print.add(c_pshow);
  c_pshow->callback([&run] {
    run = [] {
      priv.out = priv_print.options();
      return run_private_show(priv);
    };
  });
  auto* c_clean = c_priv->add_subcommand("clean", "Remove the files of processes that are gone");
  c_clean
      ->add_option("--older-than", older, "Only files not written for this long (90s, 15m, 2h, 7d)")
      ->type_name("AGE");
  c_clean->callback([&run] {
    run = [] {
      // Without --older-than the age limit in priv keeps its initial value. As with the address of
      // core, the text is parsed when the command runs.
      if (!older.empty()) priv.older_than_s = parse_age(older);
      return run_private_clean(priv);
    };
  });
}

const RegisterCommands registered_private{add_private_commands};

// ---- the shipping options of show, follow, component and drain --------------------------

// --priority, checked while the command line is parsed.
CLI::Validator priority_check() {
  // This check also stores the result: --priority is added without a variable, so the assignment
  // inside is what carries the parsed map to ship_options().
  return CLI::Validator(
      [](std::string& spec) {
        try {
          ship_options().priority = parse_priority_map(spec);
          return std::string();
        } catch (const Error& e) {
          // The error's message is returned as text and not thrown further, so CLI11 reports it as
          // it does any other rejected option value.
          return std::string(e.what());
        }
      },
      "");
}

void add_options(CommandContext& ctx) {
  // One object for the four commands: the option fields are bound to it by reference, and the
  // priority check writes to the same one. No callback is set here, since these commands exist
  // already and keep their own.
  ShipOptions& o = ship_options();
  for (const char* name : {"show", "follow", "component", "drain"}) {
    CLI::App* c = ctx.app.get_subcommand(name);
    c->add_option("--priority",
                  "Journal priority and OTLP severity per class or component, e.g. "
                  "T=info,F=err,D=debug,L=debug,HEAPI__=debug (the default)")
        ->check(priority_check())
        ->type_name("KEY=LEVEL,...");
  }
  CLI::App* drain = ctx.app.get_subcommand("drain");
  drain->add_option("--header", o.headers, "otlp: an HTTP header sent with every request")
      ->type_name("'NAME: VALUE'");
  drain
      ->add_option("--header-file", o.header_file,
                   "otlp: headers read from FILE, one a line (keeps secrets off the command line)")
      ->type_name("FILE");
  // CLI::Range includes both ends, so 1 is the smallest batch and 0 is refused during the parse.
  drain->add_option("--batch", o.batch, "otlp: records per request at most")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  drain
      ->add_option("--batch-wait", o.batch_wait_ms,
                   "otlp: longest wait for a batch to fill, in milliseconds")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  drain->add_option("--queue", o.queue, "otlp: records held while the collector is away")
      ->check(CLI::Range(1, 100000000))
      ->capture_default_str();
  drain->add_option("--timeout", o.timeout_ms, "otlp: time limit of one request, in milliseconds")
      ->check(CLI::Range(100, 600000))
      ->capture_default_str();
  drain
      ->add_option("--backoff-max", o.backoff_max_ms,
                   "otlp: longest pause between two attempts, in milliseconds")
      ->check(CLI::Range(10, 3600000))
      ->capture_default_str();
  // Here the range starts at 0, unlike the other limits of drain, so a linger of no time at all
  // can be asked for; the upper end, 3600000 ms, is one hour.
  drain
      ->add_option("--linger", o.linger_ms,
                   "otlp: on exit, how long to go on delivering what is queued, in milliseconds")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  drain->add_option("--cacert", o.cacert, "otlp: CA certificates to verify the collector with")
      ->type_name("FILE");
  drain->add_option("--cert", o.cert, "otlp: client certificate (PEM)")->type_name("FILE");
  drain->add_option("--key", o.key, "otlp: private key of the client certificate")
      ->type_name("FILE");
}

const RegisterCommands registered_ship{add_options};

// ---- top --------------------------------------------------------------------------------

void add_top(CommandContext& ctx) {
  static TopOptions o;
  auto* c = ctx.app.add_subcommand(
      "top", "Entries per second by component, class and process, the drain's lag and losses");
  // The limits are inclusive: from 100 ms, a tenth of a second, to 3600000 ms, one hour. A value
  // outside them fails the parse, so run_top does not see it from the command line.
  c->add_option("--interval", o.interval_ms, "Refresh every MS milliseconds (the rates' window)")
      ->check(CLI::Range(100, 3600000))
      ->type_name("MS")
      ->capture_default_str();
  c->add_flag("--once", o.once, "Print one frame (after one interval) and exit");
  c->add_option("--format", o.format,
                "text, or json: one JSON object a frame (with --once: one object)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  c->callback([&run = ctx.run] { run = [] { return run_top(o); }; });
}

const RegisterCommands registered_top{add_top};

}  // namespace

}  // namespace qtool
