// quavtrac memcalls record: a program run under the heap interposer in record
// mode, every heap call of every process image it becomes written to a
// record file of its own; and the report of such files (memcalls report
// FILE...): what was live at the end by call site, double frees, frees of
// unknown blocks, failed reallocs, the peak and what was live at it, and heap
// in use over time as an SVG plot.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "heap_record_reader.hpp"
#include "memcalls.hpp"
#include "tool.hpp"

// POSIX leaves this declaration to the program. run_record builds the child's environment from a
// copy of it and does not change the tool's own.
extern char** environ;

namespace qtool {

using json = nlohmann::ordered_json;

namespace {

// ---- the report -------------------------------------------------------------------

std::string bytes_text(std::uint64_t n) {
  // Each unit takes over at ten of itself, so small values keep their digits: 10239 prints as
  // "10239 bytes" and 10240 as "10.0 KiB".
  char text[48];
  if (n < 10 * 1024)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(n));
  else if (n < 10ULL * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
  else if (n < 10ULL * 1024 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(n) / (1024.0 * 1024 * 1024));
  return text;
}

std::string ptr_text(std::uint64_t p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(p));
  return text;
}

std::uint64_t total_calls(const RecordImage& im) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : im.calls) n += v;
  return n;
}

// A plain function, so that it can be passed to print_site_table, which turns each site into text
// through its last argument.
std::string site_text(const RecordSite& s) { return s.text(); }

// What could not be read comes first and the losses stand under their process, so a reader meets
// the gaps before the findings that they may distort.
void print_text(const RecordReport& r) {
  for (const auto& why : r.refused) std::printf("not read: %s\n", why.c_str());
  std::printf("processes: %zu\n", r.images.size());
  for (const auto& im : r.images) {
    // The image number appears only from the second image on, that is after an exec under the same
    // pid.
    std::printf("  pid %u%s (parent %u) %s: %llu calls, peak %s, %s\n", im.pid,
                im.image > 1 ? (" image " + std::to_string(im.image)).c_str() : "", im.ppid,
                im.exe.c_str(), static_cast<unsigned long long>(total_calls(im)),
                bytes_text(im.peak_bytes).c_str(), im.end_text().c_str());
    if (im.dropped != 0)
      std::printf(
          "    lost: %llu calls not recorded (made inside another heap call, or the "
          "record was full)\n",
          static_cast<unsigned long long>(im.dropped));
    for (const auto& p : im.problems) std::printf("    lost: %s\n", p.c_str());
  }
  print_live_line(r);
  // With SIZE_MAX as the limit the table is never cut, unlike the table of the peak below.
  print_site_table(r.sites, SIZE_MAX, site_text);
  std::printf("double frees: %zu\n", r.double_frees.size());
  for (const auto& b : r.double_frees)
    std::printf("  pid %lld: %s freed at %s, first freed at %s\n", static_cast<long long>(b.pid),
                ptr_text(b.ptr).c_str(), b.site.text().c_str(), b.first.text().c_str());
  std::printf("frees of unknown blocks: %zu\n", r.unknown_frees.size());
  for (const auto& b : r.unknown_frees)
    std::printf("  pid %lld: %s freed at %s\n", static_cast<long long>(b.pid),
                ptr_text(b.ptr).c_str(), b.site.text().c_str());
  std::printf("failed reallocs (old block kept): %llu\n",
              static_cast<unsigned long long>(r.failed_reallocs));
  // Without images there is nothing that peak_image could index, as when the record files hold no
  // process.
  if (!r.images.empty()) {
    const RecordImage& p = r.images[r.peak_image];
    std::printf("peak heap: %s in %s, pid %u at %.3f s; live at the peak:\n",
                count_of(p.peak_bytes, "byte", "bytes").c_str(),
                count_of(p.peak_blocks, "block", "blocks").c_str(), p.pid, p.peak_seconds);
    // Of 25 sites, 20 are printed and then "(5 more sites)"; the JSON form lists them all.
    print_site_table(p.peak_sites, 20, site_text);
  }
}

json site_json(const RecordSite& s) {
  char offset[24];
  // The offset goes out as a hexadecimal string, not as a JSON number.
  std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(s.offset));
  return {{"object", s.object}, {"offset", offset}};
}

json sites_json(const std::vector<RecordSiteTotal>& sites) {
  json a = json::array();
  for (const auto& s : sites) {
    json j = site_json(s.site);
    j["blocks"] = s.blocks;
    j["bytes"] = s.bytes;
    a.push_back(j);
  }
  return a;
}

// `twice` marks a double free. Only then is b.first put out, the site of the earlier free, which
// an unknown block does not have.
json bad_json(const RecordBadFree& b, bool twice) {
  json j = {{"pid", b.pid}, {"ptr", ptr_text(b.ptr)}, {"site", site_json(b.site)}};
  if (twice) j["first_freed"] = site_json(b.first);
  return j;
}

// Builds the whole document in memory and writes it at once. The ordered_json type keeps the keys
// in the order written here, so moving a line changes the output.
void print_json(const RecordReport& r) {
  json processes = json::array();
  for (const auto& im : r.images) {
    // Starting from an explicit object gives {} for an image without calls; a default json value
    // would print as null. The arrays are started in the same way.
    json calls = json::object();
    for (const auto& [k, v] : im.calls) calls[k] = v;
    processes.push_back(
        {{"file", im.path},
         {"pid", im.pid},
         {"ppid", im.ppid},
         {"image", im.image},
         {"exe", im.exe},
         {"end", im.end_text()},
         {"calls", calls},
         {"peak",
          {{"bytes", im.peak_bytes},
           {"blocks", im.peak_blocks},
           {"seconds", im.peak_seconds},
           {"sites", sites_json(im.peak_sites)}}},
         {"live", {{"blocks", im.live_blocks}, {"bytes", im.live_bytes}}},
         {"lost",
          {{"dropped", im.dropped}, {"at_least", im.lost_at_least}, {"problems", im.problems}}}});
  }
  json doubles = json::array();
  for (const auto& b : r.double_frees) doubles.push_back(bad_json(b, true));
  json unknown = json::array();
  for (const auto& b : r.unknown_frees) unknown.push_back(bad_json(b, false));
  const json j = {
      {"processes", processes},
      {"refused", r.refused},
      {"live",
       {{"blocks", r.live_blocks}, {"bytes", r.live_bytes}, {"sites", sites_json(r.sites)}}},
      {"double_frees", doubles},
      {"unknown_frees", unknown},
      {"failed_reallocs", r.failed_reallocs},
      {"failed_allocations", r.failed_allocations},
      {"allocations", r.allocations}};
  std::fputs(json_line(j).c_str(), stdout);
}

// ---- the plot -------------------------------------------------------------------

std::string xml_escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are dropped, because XML 1.0 forbids nearly all of them even when
        // escaped. The cast keeps the bytes of UTF-8 letters, which are negative where char is
        // signed and would otherwise fail the test.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into 4 to 10.
double nice_step(double range) {
  // The logarithm needs a positive number, and a step of 0 would keep the grid loops from ending.
  if (range <= 0) return 1;
  const double raw = range / 5;
  // For a range of 30, raw is 6 and power is 1, so f is 6 and the step becomes 5: lines at 0, 5,
  // 10 and so on up to 30.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

// The series and the images must run in parallel, since an index into r.series is used for
// r.images as well. The data is prepared first, then the file is opened and the grid, the lines
// and the legend are written in that order, later parts over earlier ones.
void write_svg(const RecordReport& r, const std::string& path) {
  constexpr double kW = 960, kH = 480, kLeft = 90, kRight = 20, kTop = 40, kBottom = 50;
  // The margins leave a plot area of 850 by 390 units.
  const double pw = kW - kLeft - kRight, ph = kH - kTop - kBottom;
  // The processes with the highest peaks, and the sum of all when there are
  // several.
  std::vector<std::size_t> order(r.series.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted, not the series, so that each still finds its image. The stable sort leaves
  // processes with equal peaks in their input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return r.images[a].peak_bytes > r.images[b].peak_bytes;
  });
  // One process for each entry in kColours; the others are still part of the sum.
  if (order.size() > 8) order.resize(8);
  RecordReport::Series total{"all processes", {}};
  if (r.series.size() > 1) {
    // The sum is built from changes, not values, because the series have points at different
    // times. If A holds 100 at 1 s and 60 at 3 s, and B holds 50 at 2 s, the sorted changes are
    // +100, +50, -50, -40, -60 and the sum runs 100, 150, 100, 60, 0.
    std::vector<std::pair<double, std::int64_t>> steps;
    for (const auto& s : r.series) {
      std::uint64_t prev = 0;
      for (const auto& [t, v] : s.points) {
        steps.emplace_back(t, static_cast<std::int64_t>(v) - static_cast<std::int64_t>(prev));
        prev = v;
      }
      // After its last point a process no longer counts, so what it still held is taken off at
      // that time. Otherwise its leaked blocks would stay in the sum of all the later processes.
      if (!s.points.empty())
        steps.emplace_back(s.points.back().first, -static_cast<std::int64_t>(prev));
    }
    // Stability matters for equal times: the changes of one series stay in order, and the closing
    // one stays behind the last real one.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t sum = 0;
    for (const auto& [t, d] : steps) {
      sum += d;
      // A sum below 0 would turn into a huge number when cast to unsigned, and would flatten the
      // whole plot through vmax.
      total.points.emplace_back(t, static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0)));
    }
  }
  // tmax and vmax are divisors in x_of and y_of, so both start above 0 even when a record has no
  // points.
  double tmax = std::max(r.span_seconds, 1e-6);
  std::uint64_t vmax = 1;
  for (const auto& s : r.series)
    for (const auto& [t, v] : s.points) vmax = std::max(vmax, v), tmax = std::max(tmax, t);
  // The sum can rise above every single process, so the scale has to cover it too. Its times come
  // from the series and are already within tmax.
  for (const auto& [t, v] : total.points) vmax = std::max(vmax, v);

  std::ofstream out(path, std::ios::trunc);
  if (!out) throw Error(kExitFailure, errno_text("cannot write " + path));
  char buf[256];
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << kH
      << "\" viewBox=\"0 0 " << kW << ' ' << kH
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"22\" font-size=\"15\">Heap in use over time</text>\n";
  // Time runs from the left margin across the plot: half of tmax falls at 90 + 425 = 515.
  auto x_of = [&](double t) { return kLeft + t / tmax * pw; };
  // SVG counts y downwards, so the value is subtracted: 0 lies on the bottom edge at 430 and vmax
  // on the top edge at 40.
  auto y_of = [&](double v) { return kTop + ph - v / static_cast<double>(vmax) * ph; };
  // Axes, grid and labels.
  const double tstep = nice_step(tmax);
  // Repeated addition gathers rounding errors, and the small margin keeps the last grid line from
  // being lost to them.
  for (double t = 0; t <= tmax * 1.0001; t += tstep) {
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g s</text>\n",
                  x_of(t), kTop, x_of(t), kTop + ph, x_of(t), kTop + ph + 18, t);
    out << buf;
  }
  // Bytes in steps of 1, 2 or 5 of the unit that shows them in few digits.
  const double unit = vmax >= 10ULL << 30   ? 1073741824.0
                      : vmax >= 10ULL << 20 ? 1048576.0
                      : vmax >= 10ULL << 10 ? 1024.0
                                            : 1.0;
  const char* unit_name = unit == 1.0         ? "bytes"
                          : unit == 1024.0    ? "KiB"
                          : unit == 1048576.0 ? "MiB"
                                              : "GiB";
  // The step is chosen in the unit of the labels, so that these are round numbers. For 20 MiB the
  // range is 20 and the step 5, with labels 0, 5, 10, 15 and 20 MiB; chosen in plain bytes, the
  // steps would not match whole units.
  const double vstep = nice_step(static_cast<double>(vmax) / unit) * unit;
  for (double v = 0; v <= static_cast<double>(vmax) * 1.0001; v += vstep) {
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g %s</text>\n",
                  kLeft, y_of(v), kLeft + pw, y_of(v), kLeft - 6, y_of(v) + 4, v / unit, unit_name);
    out << buf;
  }
  std::snprintf(buf, sizeof buf,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                "stroke=\"#444\"/>\n<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time since "
                "the first process started</text>\n",
                kLeft, kTop, pw, ph, kLeft + pw / 2, kH - 10);
  out << buf;
  static constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                             "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};
  // Draws one series and its legend entry. `slot` is the row in the legend, 16 units below the one
  // before; a series without points gets neither line nor entry.
  auto line = [&](const RecordReport::Series& s, const char* colour, double width, int slot) {
    if (s.points.empty()) return;
    out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << width
        << "\" points=\"";
    double prev_v = static_cast<double>(s.points.front().second);
    for (std::size_t i = 0; i < s.points.size(); ++i) {
      const auto& [t, v] = s.points[i];
      // Steps: the heap holds its value until the next call changes it.
      if (i > 0) {
        // A corner at the new time but the old value comes first, so the line runs flat and then
        // jumps. From 100 at 1 s to 60 at 3 s it passes through 100 at 3 s instead of sloping
        // down.
        std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x_of(t), y_of(prev_v));
        out << buf;
      }
      std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x_of(t), y_of(static_cast<double>(v)));
      out << buf;
      prev_v = static_cast<double>(v);
    }
    out << "\"/>\n";
    std::snprintf(buf, sizeof buf,
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"3\" fill=\"%s\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">",
                  kLeft + 10, kTop + 12 + slot * 16.0, colour, kLeft + 28, kTop + 16 + slot * 16.0);
    // The label is written directly to the stream, because its length is not bounded as that of
    // the numbers in `buf` is.
    out << buf << xml_escape(s.label) << "</text>\n";
  };
  int slot = 0;
  // The sum takes the first row and black when it exists. The processes then start at slot 1, and
  // the modulo below gives eight of them eight different colours.
  if (!total.points.empty()) line(total, "#000", 2, slot++);
  for (const std::size_t i : order) {
    RecordReport::Series s = r.series[i];
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
    // about the copy inside " " + std::string.
    s.label += ' ';
    // Only the last part of the path is shown. Without a slash, rfind gives npos, and adding 1
    // wraps to 0, which keeps the whole name.
    s.label += r.images[i].exe.substr(r.images[i].exe.rfind('/') + 1);
    s.label += ", peak ";
    s.label += bytes_text(r.images[i].peak_bytes);
    line(s, kColours[slot % 8], 1.2, slot);
    ++slot;
  }
  out << "</svg>\n";
  // Closing writes out what is still buffered, so a full disk may show only here; the test has to
  // come after it.
  out.close();
  if (!out) throw Error(kExitFailure, errno_text("cannot write " + path));
}

// ---- the record command ---------------------------------------------------------

// The prefix as an absolute path: the program may change its directory.
std::string absolute_prefix(const std::string& prefix) {
  // This also protects front() below, which must not be called on an empty string.
  if (prefix.empty()) throw Error(kExitUsage, "-o: an empty name");
  if (prefix.front() == '/') return prefix;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) throw Error(kExitFailure, errno_text("getcwd"));
  return std::string(cwd) + "/" + prefix;
}

// The record files of this run: PREFIX.PID[.N], started at or after `since`.
std::vector<std::string> files_of(const std::string& prefix) {
  // Needs the absolute prefix, which always has a slash. "/tmp/memcalls" is split into the
  // directory "/tmp" and the base "memcalls.".
  const std::size_t slash = prefix.rfind('/');
  const std::string dir = slash == 0 ? "/" : prefix.substr(0, slash);
  const std::string base = prefix.substr(slash + 1) + ".";
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as one without record files, so the caller is not
  // told the difference.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, base.size(), base) != 0 || name.size() == base.size()) continue;
    // After the base only digits and dots may follow: "memcalls.123.2" is taken, while a plot
    // saved as "memcalls.123.svg" is left out.
    if (name.find_first_not_of("0123456789.", base.size()) != std::string::npos) continue;
    out.push_back((dir == "/" ? "" : dir) + "/" + name);
  }
  ::closedir(d);
  // readdir gives no fixed order. The sort is by text, so "memcalls.10" comes before "memcalls.9".
  std::sort(out.begin(), out.end());
  return out;
}

// Shared with the signal handler, hence the type. 0 means that there is no child to signal.
volatile sig_atomic_t childPid = 0;

void forward_signal(int sig) {
  // The test matters because kill treats 0 and negative numbers as whole process groups. kill may
  // be called from a signal handler.
  if (childPid > 0) ::kill(static_cast<pid_t>(childPid), sig);
}

}  // namespace

// Prepares the environment and arguments, forks, waits while passing signals on, and returns the
// program's own status. Everything that can allocate is done before the fork, so the child has
// little left to do but exec.
int run_record(const RecordOptions& o) {
  if (o.command.empty()) throw Error(kExitUsage, "record: no program to run (record -- PROG ARGS)");
  const std::string lib = heap_preload_path();
  const std::string prefix = absolute_prefix(o.output);
  // files_of goes by name alone and could not tell old files from new ones, so the count after the
  // run is right only if there were none before.
  if (!files_of(prefix).empty())
    throw Error(kExitFailure, "record files " + prefix +
                                  ".* of an earlier run exist: remove them or choose another -o");
  std::vector<std::string> env;
  std::string preload = "LD_PRELOAD=" + lib;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
      // The interposer comes first and the user's own preloads follow after a colon, so they stay
      // in force. An empty value adds nothing.
      if ((*e)[11] != '\0') preload += std::string(":") + (*e + 11);
    } else if (std::strncmp(*e, "QUILM_RECORD_MEMCALLS=", 22) != 0) {
      // Both variables that are set below are left out of the copy, so the child does not find
      // either of them twice.
      env.emplace_back(*e);
    }
  }
  env.push_back(preload);
  env.push_back("QUILM_RECORD_MEMCALLS=" + prefix);
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so nothing may be added to it or changed from
  // here until the exec.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = o.command;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Empties the stdio buffers before the fork, so that the child gets no copy of output still
  // waiting to be written.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw Error(kExitFailure, errno_text("fork"));
  if (pid == 0) {
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the exec has failed. The child ends with 127, as a shell does for a
    // command it cannot find, and through _exit, so that it does not run the parent's exit
    // handlers.
    std::fprintf(stderr, "quavtrac: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  // Set before the handlers are installed, so that the first signal already finds its target.
  childPid = pid;
  // The terminal's signals reach the program itself; a signal sent to the
  // tool alone is passed on.
  struct sigaction ignore {
  }, forward{}, old_int{}, old_quit{}, old_term{}, old_hup{};
  // The tool has to outlive Ctrl-C to collect the status and name the files. Set after the fork,
  // because an ignored signal stays ignored across exec and the program would become deaf to it.
  ignore.sa_handler = SIG_IGN;
  forward.sa_handler = forward_signal;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  ::sigaction(SIGTERM, &forward, &old_term);
  ::sigaction(SIGHUP, &forward, &old_hup);
  int status = 0;
  // A forwarded signal interrupts the wait, as the handlers are installed without SA_RESTART; the
  // program may still be running, so the wait starts again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  childPid = 0;

  // Listed after the program has ended. Each image has a file of its own, so the count includes
  // its children and what they became by exec.
  const std::vector<std::string> files = files_of(prefix);
  std::fprintf(stderr,
               "quavtrac: heap record of %zu process image%s: %s.*; read it with\n"
               "  quavtrac memcalls report %s.*\n",
               files.size(), files.size() == 1 ? "" : "s", prefix.c_str(), prefix.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention for a death by signal: SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailure;
}

int run_record_report(const std::vector<std::string>& files, bool as_json, const std::string& svg) {
  const RecordReport r = read_heap_records(files);
  // Only when nothing at all could be read does the report fail. If some files were refused and
  // others read, it goes on and lists the refusals.
  if (r.images.empty() && !r.refused.empty()) {
    for (const auto& why : r.refused) std::fprintf(stderr, "quavtrac: %s\n", why.c_str());
    return kExitFailure;
  }
  if (as_json)
    print_json(r);
  else
    print_text(r);
  // Drawn after the report is printed, so a plot that cannot be written does not cost the user the
  // text.
  if (!svg.empty()) write_svg(r, svg);
  // Checked before the losses are judged, so that a failed write is reported as a failure and not
  // hidden behind kExitIncomplete.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
    throw Error(kExitFailure, errno_text("cannot write the output"));
  // As for drained files: a record with gaps may show false leaks and bad
  // frees, and says so in its status.
  std::uint64_t dropped = 0, at_least = 0;
  for (const auto& im : r.images) dropped += im.dropped, at_least += im.lost_at_least;
  // A refused file counts as a gap just like lost calls, since blocks freed or allocated in it are
  // missing from the findings.
  if (dropped == 0 && at_least == 0 && r.refused.empty()) return kExitOk;
  std::fprintf(stderr,
               "quavtrac: the record is incomplete: %llu calls not recorded, %llu damaged parts "
               "(at least as many calls lost), %zu files not read\n",
               static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(at_least),
               r.refused.size());
  return kExitIncomplete;
}

}  // namespace qtool
