// The system journal: one journal entry per trace entry, written natively
// with sd_journal_sendv (drain --to journal), or as a Journal Export Format
// stream that systemd-journal-remote ingests from a file, a pipe or an HTTP
// upload (--format journal-export).  Both carry the same fields, built once
// by journal_fields.
#include <sys/uio.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

// No CODE_FILE, CODE_LINE and CODE_FUNC of this file in every entry.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

#include "commands.hpp"
#include "registry.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

constexpr std::string_view kIdentifier = "quavtrac";

std::string decimal(std::int64_t v) { return std::to_string(v); }

// Appends one field: NAME=value, or, for a value that is not printable UTF-8
// (a newline, another control byte, an invalid sequence), the binary-safe form
// NAME, a newline, the length as 64-bit little endian, the bytes.
void put_export_field(std::string& out, std::string_view name, std::string_view value) {
  bool plain = is_utf8(value);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      plain = false;
      break;
    }
  }
  out += name;
  if (plain) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    const std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += value;
  }
  out += '\n';
}

// This host's boot id without dashes, a field journald adds to an entry it
// receives, which an export stream must carry itself.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line, hex;
    std::getline(in, line);
    for (const char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex.size() == 32 ? hex : std::string();
  }();
  return id;
}

// The monotonic time (CLOCK_MONOTONIC, as journald stamps its entries) at
// which this boot's clock read `realtime_us`: the stamp less the wall-clock
// time of the boot, which is CLOCK_REALTIME less CLOCK_MONOTONIC read now.
// Exact while the wall clock was not stepped and the host not suspended
// between the entry and now.  nullopt for a stamp before this boot.
std::optional<std::int64_t> monotonic_us(std::int64_t realtime_us) {
  timespec r1{}, m{}, r2{};
  ::clock_gettime(CLOCK_REALTIME, &r1);
  ::clock_gettime(CLOCK_MONOTONIC, &m);
  ::clock_gettime(CLOCK_REALTIME, &r2);
  auto us = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
  };
  const std::int64_t boot_us = (us(r1) + us(r2)) / 2 - us(m);
  if (realtime_us <= boot_us) return std::nullopt;
  return realtime_us - boot_us;
}

std::string export_entry(std::int64_t realtime_us, std::string_view host,
                         const std::vector<JournalField>& fields) {
  std::string out;
  out.reserve(320);
  put_export_field(out, "__REALTIME_TIMESTAMP", decimal(realtime_us));
  // A boot id without its monotonic time would sort the entry before
  // everything of that boot when journals are merged: both, or neither.
  const std::optional<std::int64_t> mono = monotonic_us(realtime_us);
  if (mono && !boot_id().empty()) {
    put_export_field(out, "__MONOTONIC_TIMESTAMP", decimal(*mono));
    put_export_field(out, "_BOOT_ID", boot_id());
  }
  if (!host.empty()) put_export_field(out, "_HOSTNAME", host);
  for (const JournalField& f : fields) put_export_field(out, f.name, f.value);
  out += '\n';
  return out;
}

class JournalSink final : public DrainSink {
 public:
  explicit JournalSink(const PriorityMap& map) : map_(map) {}

  void entry(const Record& r) override { send(journal_fields(ship_entry(r), map_)); }
  void lost(std::uint64_t count, bool at_least, std::int64_t ts_us) override {
    send(journal_loss_fields(count, at_least, ts_us));
  }

  // Says after each read how many entries journald did not take, and why.
  void flush() override {
    if (failed_ == 0) return;
    std::fprintf(stderr, "quavtrac: journal: %llu entries not written: %s\n",
                 static_cast<unsigned long long>(failed_), std::strerror(last_error_));
    undelivered_ += failed_;
    failed_ = 0;
  }

  void close() override {
    flush();
    if (undelivered_ != 0)
      throw Error(kExitFailure,
                  std::to_string(undelivered_) + " entries were not written to the journal");
  }

 private:
  void send(const std::vector<JournalField>& fields) {
    storage_.clear();
    iov_.clear();
    for (const JournalField& f : fields) {
      std::string& s = storage_.emplace_back(f.name);
      s += '=';
      s += f.value;
    }
    for (const std::string& s : storage_) iov_.push_back({const_cast<char*>(s.data()), s.size()});
    const int rc = sd_journal_sendv(iov_.data(), static_cast<int>(iov_.size()));
    if (rc < 0) {
      ++failed_;
      last_error_ = -rc;
    }
  }

  PriorityMap map_;
  std::vector<std::string> storage_;
  std::vector<iovec> iov_;
  std::uint64_t failed_ = 0;
  std::uint64_t undelivered_ = 0;
  int last_error_ = 0;
};

const RegisterDrainSink journal_sink{
    "journal", [](const std::string& arg, const DrainOptions& o) -> std::unique_ptr<DrainSink> {
      if (!arg.empty()) throw Error(kExitUsage, "--to journal takes no argument");
      refuse_output_file(o, "journal");
      return std::make_unique<JournalSink>(ship_options().priority);
    }};

const RegisterOutputFormat journal_export_format{
    "journal-export", [](const Record& r, const OutputOptions&) {
      return journal_export_entry(ship_entry(r), ship_options().priority);
    }};

}  // namespace

std::vector<JournalField> journal_fields(const ShipEntry& e, const PriorityMap& map) {
  std::vector<JournalField> f;
  f.reserve(10);
  f.push_back({"MESSAGE", std::string(e.message)});
  f.push_back({"PRIORITY", decimal(map.of(e.component, e.cls))});
  f.push_back({"SYSLOG_IDENTIFIER",
               e.component.empty() ? std::string(kIdentifier) : std::string(e.component)});
  f.push_back({"SYSLOG_PID", decimal(e.pid)});
  f.push_back({"QUAVTRAC_COMPONENT", std::string(e.component)});
  if (e.cls != 0) f.push_back({"QUAVTRAC_CLASS", std::string(1, e.cls)});
  f.push_back({"OBJECT_PID", decimal(e.pid)});
  f.push_back({"QUAVTRAC_TID", decimal(e.tid)});
  f.push_back({"QUAVTRAC_TIMESTAMP_US", decimal(stamp_us(e))});
  if (!e.process.empty()) f.push_back({"QUAVTRAC_COMM", std::string(e.process)});
  return f;
}

std::vector<JournalField> journal_loss_fields(std::uint64_t count, bool at_least,
                                              std::int64_t at_us) {
  const std::string n = std::to_string(count);
  return {
      {"MESSAGE", n + (at_least ? " or more" : "") + " entries lost"},
      {"PRIORITY", decimal(PriorityMap::kLoss)},
      {"SYSLOG_IDENTIFIER", std::string(kIdentifier)},
      {"QUAVTRAC_LOST", n},
      {"QUAVTRAC_LOST_AT_LEAST", at_least ? "1" : "0"},
      {"QUAVTRAC_TIMESTAMP_US", decimal(at_us)},
  };
}

std::string journal_export_entry(const ShipEntry& e, const PriorityMap& map) {
  const std::int64_t us = stamp_us(e);
  return export_entry(us != 0 ? us : now_us(), e.host, journal_fields(e, map));
}

std::string journal_export_loss(std::uint64_t count, bool at_least, std::int64_t at_us) {
  return export_entry(at_us, host_name(), journal_loss_fields(count, at_least, at_us));
}

}  // namespace qtool
