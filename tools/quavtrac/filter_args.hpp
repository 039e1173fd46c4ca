// The filter options of show, follow, drain, export and the post-mortem
// readers, as one set of CLI11 options.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "output.hpp"
#include "tool.hpp"

namespace qtool {

struct FilterArgs {
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::string component;
  std::string classes;
  std::string grep;
  std::string since;
  std::string until;

  void add(CLI::App* app) {
    app->add_option("--pid", pid, "Only entries of this process")
        ->check(CLI::Range(1, 0x7FFFFFFF).description(""))
        ->type_name("PID");
    app->add_option("--tid", tid, "Only entries of this thread")
        ->check(CLI::Range(1, 0x7FFFFFFF).description(""))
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

  [[nodiscard]] Filter filter() const {
    Filter f;
    if (pid != 0) f.pid = pid;
    if (tid != 0) f.tid = tid;
    if (component.size() > 7)
      throw Error(kExitUsage, "--component: \"" + component +
                                  "\" is longer than the 7 characters of a component tag");
    f.component = component;
    if (!classes.empty()) f.classes = parse_class_list(classes);
    if (!grep.empty()) f.grep = compile_grep(grep);
    const std::int64_t now = now_us();
    if (!since.empty()) f.since_us = parse_time_arg(since, now);
    if (!until.empty()) f.until_us = parse_time_arg(until, now);
    if (f.since_us && f.until_us && *f.since_us > *f.until_us)
      throw Error(kExitUsage,
                  "--since " + since + " is later than --until " + until + ": no entry can match");
    return f;
  }
};

}  // namespace qtool
