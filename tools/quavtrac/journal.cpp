// The system journal: one journal entry per trace entry, written natively
// with sd_journal_sendv, or as a Journal Export Format stream that
// systemd-journal-remote ingests from a file, a pipe or an HTTP upload.  Both
// carry the same fields, built once by journal_fields.
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// No CODE_FILE, CODE_LINE and CODE_FUNC of this file in every entry.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

constexpr std::string_view kIdentifier = "quavtrac";

std::string decimal(std::int64_t v) { return std::to_string(v); }

// The stamp in microseconds since the epoch; 0 when it does not fit (a
// damaged or hostile entry), which the export replaces by the drain's clock.
std::int64_t stamp_us(const ShipEntry& e) {
  std::int64_t us = 0;
  if (e.sec < 0 || e.usec < 0 || e.usec >= 1'000'000) return 0;
  if (__builtin_mul_overflow(e.sec, std::int64_t{1'000'000}, &us)) return 0;
  return us + e.usec;
}

// Appends one field: NAME=value, or, for a value that is not printable UTF-8
// (a newline, another control byte, an invalid sequence), the binary-safe form
// NAME, a newline, the length as 64-bit little endian, the bytes.
void put_export_field(std::string& out, std::string_view name, std::string_view value) {
  bool plain = valid_utf8(value);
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
    std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += value;
  }
  out += '\n';
}

// This host's boot id without dashes, and its name: the fields journald adds
// to an entry it receives, which an export stream must carry itself.
struct HostFields {
  std::string boot_id;
  std::string hostname;
  HostFields() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    for (const char c : id)
      if (std::isxdigit(static_cast<unsigned char>(c))) boot_id += c;
    if (boot_id.size() != 32) boot_id.clear();
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) hostname = name;
  }
};

const HostFields& host_fields() {
  static const HostFields h;
  return h;
}

std::string export_entry(std::int64_t realtime_us, const std::vector<JournalField>& fields) {
  std::string out;
  out.reserve(256);
  put_export_field(out, "__REALTIME_TIMESTAMP", decimal(realtime_us));
  const HostFields& h = host_fields();
  if (!h.boot_id.empty()) put_export_field(out, "_BOOT_ID", h.boot_id);
  if (!h.hostname.empty()) put_export_field(out, "_HOSTNAME", h.hostname);
  for (const JournalField& f : fields) put_export_field(out, f.name, f.value);
  out += '\n';
  return out;
}

class JournalSink final : public EntrySink {
 public:
  explicit JournalSink(const PriorityMap& map) : map_(map) {}

  void entry(const ShipEntry& e) override { send(journal_fields(e, map_)); }
  void lost(std::uint32_t count, std::int64_t at_us) override {
    send(journal_loss_fields(count, at_us));
  }

  void flush() override {
    if (failed_ == 0) return;
    std::fprintf(stderr, "quavtrac: journal: %llu entries not written: %s\n",
                 static_cast<unsigned long long>(failed_), std::strerror(last_error_));
    undelivered_ += failed_;
    failed_ = 0;
  }

  std::uint64_t finish() override {
    flush();
    return undelivered_;
  }

 private:
  void send(const std::vector<JournalField>& fields) {
    storage_.clear();
    iov_.clear();
    for (const JournalField& f : fields) storage_.push_back(std::string(f.name) + '=' + f.value);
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

}  // namespace

std::vector<JournalField> journal_fields(const ShipEntry& e, const PriorityMap& map) {
  std::vector<JournalField> f;
  f.reserve(11);
  f.push_back({"MESSAGE", std::string(e.message)});
  f.push_back({"PRIORITY", decimal(map.of(e.cls))});
  f.push_back({"SYSLOG_IDENTIFIER",
               e.component.empty() ? std::string(kIdentifier) : std::string(e.component)});
  f.push_back({"SYSLOG_PID", decimal(e.pid)});
  f.push_back({"QUAVTRAC_COMPONENT", std::string(e.component)});
  if (e.cls != 0) f.push_back({"QUAVTRAC_CLASS", std::string(1, e.cls)});
  f.push_back({"OBJECT_PID", decimal(e.pid)});
  f.push_back({"QUAVTRAC_TID", decimal(e.tid)});
  f.push_back({"QUAVTRAC_TIMESTAMP_US", decimal(stamp_us(e))});
  if (!e.process_name.empty()) f.push_back({"QUAVTRAC_COMM", e.process_name});
  return f;
}

std::vector<JournalField> journal_loss_fields(std::uint32_t count, std::int64_t at_us) {
  return {
      {"MESSAGE", decimal(count) + " entries lost"},
      {"PRIORITY", decimal(PriorityMap::kLoss)},
      {"SYSLOG_IDENTIFIER", std::string(kIdentifier)},
      {"QUAVTRAC_LOST", decimal(count)},
      {"QUAVTRAC_TIMESTAMP_US", decimal(at_us)},
  };
}

std::string journal_export_entry(const ShipEntry& e, const PriorityMap& map) {
  const std::int64_t us = stamp_us(e);
  return export_entry(us != 0 ? us : now_us(), journal_fields(e, map));
}

std::string journal_export_loss(std::uint32_t count, std::int64_t at_us) {
  return export_entry(at_us, journal_loss_fields(count, at_us));
}

namespace {
PriorityMap g_export_priority;
}  // namespace

void set_export_priority(const PriorityMap& map) { g_export_priority = map; }

std::string journal_export_entry(const EntryView& e) {
  static ProcessNames names;
  return journal_export_entry(ship_entry(e, names), g_export_priority);
}

std::unique_ptr<EntrySink> make_journal_sink(const PriorityMap& map) {
  return std::make_unique<JournalSink>(map);
}

}  // namespace qtool
