// OpenTelemetry: the drained entries as OTLP/HTTP log records (the JSON
// encoding of ExportLogsServiceRequest), posted to a collector by libcurl.
//
// The drain thread turns each entry into a serialised LogRecord and queues it;
// a sender thread takes batches (by count, or when the oldest record has
// waited long enough), groups them into one ResourceLogs per writer process
// and posts them.  A record leaves the queue only once the collector accepted
// it: on a connection error, a timeout, 429 or 5xx the same batch is posted
// again after a pause that doubles up to --backoff-max (or what Retry-After
// asks).  The queue is bounded: beyond --queue records new ones are dropped
// and counted, and the count goes into the queue as a record of its own, in
// the place of the dropped records, as soon as the collector takes a batch
// and so makes room.  observedTimeUnixNano is stamped as a record is queued,
// and grows with every record: it gives back the order of the queue, which
// the grouping of a request by writer hides.  The drain takes a batch from
// the ring only once every record of it has left the queue (its drops
// reported): a drain killed with records queued leaves them in the ring, and
// the next drain delivers them again or reports them lost.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <curl/curl.h>

#include "commands.hpp"
#include "registry.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

using Clock = std::chrono::steady_clock;

// ---- the JSON encoding, written directly (it is the drain's main cost) ----

// A JSON string: quotes, escapes, and U+FFFD for each byte that does not
// begin a valid UTF-8 sequence (JSON text is UTF-8, protobuf strings too).
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_string_attr(std::string& out, std::string_view key, std::string_view value) {
  out += "{\"key\":";
  put_string(out, key);
  out += ",\"value\":{\"stringValue\":";
  put_string(out, value);
  out += "}}";
}

// int64 values are strings in the JSON encoding of protobuf.
void put_int_attr(std::string& out, std::string_view key, std::int64_t value) {
  out += "{\"key\":";
  put_string(out, key);
  out += ",\"value\":{\"intValue\":\"";
  out += std::to_string(value);
  out += "\"}}";
}

// OTLP SeverityNumber and text of a syslog priority.
struct Severity {
  int number;
  const char* text;
};
Severity severity_of(int priority) {
  static constexpr Severity kTable[8] = {{24, "FATAL4"}, {23, "FATAL3"}, {21, "FATAL"},
                                         {17, "ERROR"},  {13, "WARN"},   {10, "INFO2"},
                                         {9, "INFO"},    {5, "DEBUG"}};
  return priority >= 0 && priority < 8 ? kTable[priority] : kTable[5];
}

std::string nanos(std::int64_t us) { return std::to_string(us) + "000"; }

// observedTimeUnixNano, written in place once the record is queued: 19
// digits (nanoseconds since the epoch have 19 from 2001 to 2286; a clock
// before that is written with leading zeros, one before 1970 as 0).
constexpr std::string_view kObservedKey = "\"observedTimeUnixNano\":\"";
constexpr std::size_t kObservedDigits = 19;

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One queued log record and the process it belongs to.
struct Queued {
  std::int64_t pid = 0;  // 0: the drain's own records (loss reports)
  std::string comm;
  std::string record;        // the serialised LogRecord
  std::size_t observed = 0;  // where the digits of observedTimeUnixNano go
  std::uint64_t batch = 0;   // the drain's batch it came with, from 1
  bool report = false;       // a loss report, which is never dropped
  std::uint64_t lost = 0;    // a loss report's count
  bool at_least = false;     // ... and whether it is a lower bound
};

// The collector's URL, parsed and printed by libcurl's URL API: the URL
// posted to, and the URL as messages show it.
struct CollectorUrl {
  std::string post;   // the logs endpoint
  std::string shown;  // without the password, the query and the fragment
};

struct UrlHandle {
  CURLU* u = curl_url();
  UrlHandle() = default;
  explicit UrlHandle(CURLU* from) : u(curl_url_dup(from)) {}
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// A bare collector address gets the path /v1/logs, one that ends in "/"
// gets v1/logs after it; the query stays, the fragment (which is never
// sent) goes.  The URL itself is never in a message: it may carry a password.
CollectorUrl collector_url(const std::string& text) {
  UrlHandle url;
  if (url.u == nullptr) throw Error(kExitFailure, "cannot initialise libcurl");
  if (const CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    throw Error(kExitUsage, std::string("--to otlp=URL: not a URL (") + curl_url_strerror(rc) +
                                "); a password with / or @ is written %2F or %40");
  const std::string scheme = url.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    throw Error(kExitUsage, "--to otlp=URL: the URL must begin with http:// or https://");
  const std::string path = url.get(CURLUPART_PATH);
  if (path.empty() || path == "/")
    curl_url_set(url.u, CURLUPART_PATH, "/v1/logs", 0);
  else if (path.back() == '/')
    curl_url_set(url.u, CURLUPART_PATH, (path + "v1/logs").c_str(), 0);
  curl_url_set(url.u, CURLUPART_FRAGMENT, nullptr, 0);
  CollectorUrl out;
  out.post = url.get(CURLUPART_URL);
  UrlHandle shown(url.u);
  curl_url_set(shown.u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(shown.u, CURLUPART_QUERY, nullptr, 0);
  out.shown = shown.get(CURLUPART_URL);
  if (!url.get(CURLUPART_QUERY).empty()) out.shown += "?...";
  if (out.post.empty() || out.shown.empty())
    throw Error(kExitUsage, "--to otlp=URL: libcurl cannot rebuild the URL");
  return out;
}

// "--to otlp=@FILE": the URL is the first line of FILE (a credential of the
// unit, readable by the service only), so that a URL with a password is on
// no command line.
std::string url_argument(const std::string& arg) {
  if (arg.empty() || arg.front() != '@') return arg;
  std::ifstream in(arg.substr(1));
  if (!in) throw Error(kExitFailure, errno_text("cannot read the URL file " + arg.substr(1)));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    return line;
  }
  throw Error(kExitUsage, "the URL file " + arg.substr(1) + " holds no URL");
}

// Headers from `path`, one a line; empty lines and lines that begin with #
// are skipped.
void read_header_file(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) throw Error(kExitFailure, errno_text("cannot read the header file " + path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    out.push_back(line);
  }
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

size_t header_line(char* data, size_t size, size_t n, void* user) {
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == kName)
      *static_cast<long*>(user) = std::atol(std::string(line.substr(kName.size())).c_str());
  }
  return size * n;
}

class OtlpSink final : public DrainSink {
 public:
  OtlpSink(const std::string& url, const ShipOptions& o)
      : url_(collector_url(url_argument(url))),
        o_(o),
        map_(o.priority),
        host_(host_name()),
        self_pid_(::getpid()) {
    std::vector<std::string> headers = o.headers;
    if (!o.header_file.empty()) read_header_file(o.header_file, headers);
    for (const std::string& h : headers)
      if (h.find(':') == std::string::npos || h.find_first_of("\r\n") != std::string::npos)
        throw Error(kExitUsage, "--header: \"NAME: VALUE\" on one line expected");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error(kExitFailure, "cannot initialise libcurl");
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw Error(kExitFailure, "cannot initialise libcurl");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const std::string& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
    configure();
    // The sender takes no signal: the stop signals must reach the drain's
    // thread, whose wait for the event they cut short.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    sender_ = std::thread([this] { send_loop(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~OtlpSink() override {
    stop(0);
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
    curl_global_cleanup();
  }

  void entry(const Record& rec) override {
    const ShipEntry e = ship_entry(rec);
    const Severity sev = severity_of(map_.of(e.component, e.cls));
    std::string r;
    r.reserve(320 + e.message.size());
    r += '{';
    std::int64_t us = 0;
    if (e.sec >= 0 && e.usec >= 0 && e.usec < 1'000'000 &&
        !__builtin_mul_overflow(e.sec, std::int64_t{1'000'000}, &us)) {
      r += "\"timeUnixNano\":\"" + nanos(us + e.usec) + "\",";
    }
    const std::size_t observed = put_head(r, sev);
    r += ",\"body\":{\"stringValue\":";
    put_string(r, e.message);
    r += "},\"attributes\":[";
    put_string_attr(r, "quavtrac.component", e.component);
    if (e.cls != 0) {
      r += ',';
      put_string_attr(r, "quavtrac.class", std::string_view(&e.cls, 1));
    }
    r += ',';
    put_int_attr(r, "thread.id", e.tid);
    r += "]}";
    push(Queued{e.pid, std::string(e.process), std::move(r), observed, 0, false, 0, false});
  }

  void lost(std::uint64_t count, bool at_least, std::int64_t ts_us) override {
    push(loss_record(count, at_least, ts_us,
                     at_least ? "or more entries lost before the drain read them"
                              : "entries lost before the drain read them"));
  }

  // The end of the drain's batch: its records are queued.
  void flush() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++batch_;
  }

  // Batches before the oldest one with a record still queued or a drop not
  // yet reported.
  [[nodiscard]] std::optional<std::uint64_t> settled() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t open = batch_;
    if (!queue_.empty()) open = std::min(open, queue_.front().batch);
    if (dropped_ != 0) open = std::min(open, drop_batch_);
    return open - 1;
  }

  // Delivers what is queued for up to --linger; what is left then, dropped
  // or refused makes the drain fail.  The queued and the dropped stay in
  // the ring (the drain takes only what is settled).
  void close() override {
    stop(o_.linger_ms);
    std::uint64_t left = 0, rejected = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      left = queue_.size() + dropped_;
      rejected = rejected_;
    }
    if (left + rejected == 0) return;
    std::string text = std::to_string(left + rejected) + " entries were not delivered";
    if (left != 0)
      text += "; the " + std::to_string(left) +
              " not refused stay in the ring for the next drain, which delivers them or "
              "reports them lost";
    throw Error(kExitFailure, text);
  }

 private:
  // observedTimeUnixNano (its digits left for stamp()), severityNumber and
  // severityText; returns where the digits go.
  static std::size_t put_head(std::string& r, const Severity& sev) {
    r += kObservedKey;
    const std::size_t at = r.size();
    r.append(kObservedDigits, '0');
    r += "\",\"severityNumber\":";
    r += std::to_string(sev.number);
    r += ",\"severityText\":\"";
    r += sev.text;
    r += '"';
    return at;
  }

  // Lock held: the observed time of a record being queued, later than that
  // of every record queued before it.
  void stamp(Queued& q) {
    last_observed_ns_ = std::max(realtime_ns(), last_observed_ns_ + 1);
    // int64 has 19 digits at most; a clock before 1970 is written as 0.
    auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(last_observed_ns_, 0));
    for (std::size_t i = kObservedDigits; i-- > 0; v /= 10)
      q.record[q.observed + i] = static_cast<char>('0' + v % 10);
  }

  static Queued loss_record(std::uint64_t count, bool at_least, std::int64_t at_us,
                            const char* why) {
    std::string r = "{\"timeUnixNano\":\"" + nanos(at_us) + "\",";
    const std::size_t observed = put_head(r, severity_of(PriorityMap::kLoss));
    r += ",\"body\":{\"stringValue\":";
    put_string(r, std::to_string(count) + " " + why);
    r += "},\"attributes\":[";
    put_int_attr(r, "quavtrac.lost", static_cast<std::int64_t>(count));
    r += ",{\"key\":\"quavtrac.lost_at_least\",\"value\":{\"boolValue\":";
    r += at_least ? "true" : "false";
    r += "}}]}";
    return Queued{0, {}, std::move(r), observed, 0, true, count, at_least};
  }

  void push(Queued q) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A loss report may go beyond the bound: dropped, its count would be
      // counted as one.
      if (queue_.size() >= o_.queue && !q.report) {
        if (dropped_++ == 0) drop_batch_ = batch_;
        return;
      }
      // The queue stays in the order of the batches, the report of pending
      // drops (of drop_batch_ on) still to come.
      q.batch = dropped_ != 0 ? drop_batch_ : batch_;
      stamp(q);
      // The first record of an empty queue wakes the sender too: it waits
      // without a time limit while the queue is empty, and from now on for
      // --batch-wait at most.
      const bool first = queue_.empty();
      if (first) oldest_ = Clock::now();
      queue_.push_back(std::move(q));
      if (!first && queue_.size() < o_.batch) return;
    }
    cv_.notify_one();
  }

  void stop(unsigned linger_ms) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      linger_until_ = Clock::now() + std::chrono::milliseconds(linger_ms);
    }
    cv_.notify_one();
    if (sender_.joinable()) sender_.join();
  }

  void configure() {
    curl_easy_setopt(curl_, CURLOPT_URL, url_.post.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.timeout_ms));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o_.timeout_ms));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &retry_after_s_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "quavtrac");
    if (!o_.cacert.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, o_.cacert.c_str());
    if (!o_.cert.empty()) curl_easy_setopt(curl_, CURLOPT_SSLCERT, o_.cert.c_str());
    if (!o_.key.empty()) curl_easy_setopt(curl_, CURLOPT_SSLKEY, o_.key.c_str());
  }

  // The request body of `batch`: one ResourceLogs per writer, in the order
  // the writers first appear.
  std::string body(const std::vector<const Queued*>& batch) const {
    std::vector<std::int64_t> order;
    for (const Queued* q : batch)
      if (std::find(order.begin(), order.end(), q->pid) == order.end()) order.push_back(q->pid);
    std::string out = "{\"resourceLogs\":[";
    bool first_resource = true;
    for (const std::int64_t pid : order) {
      std::string comm;
      for (const Queued* q : batch)
        if (q->pid == pid && !q->comm.empty()) comm = q->comm;
      if (pid == 0) comm = "quavtrac";
      std::string attrs = "[";
      if (!host_.empty()) {
        put_string_attr(attrs, "host.name", host_);
        attrs += ',';
      }
      put_int_attr(attrs, "process.pid", pid == 0 ? self_pid_ : pid);
      if (!comm.empty()) {
        attrs += ',';
        put_string_attr(attrs, "process.executable.name", comm);
      }
      attrs += ']';
      if (!first_resource) out += ',';
      first_resource = false;
      out += "{\"resource\":{\"attributes\":" + attrs +
             "},\"scopeLogs\":[{\"scope\":{\"name\":\"quavtrac\"},\"logRecords\":[";
      bool first_record = true;
      for (const Queued* q : batch) {
        if (q->pid != pid) continue;
        if (!first_record) out += ',';
        first_record = false;
        out += q->record;
      }
      out += "]}]}";
    }
    out += "]}";
    return out;
  }

  enum class Outcome { Accepted, Retry, Rejected };

  Outcome post(const std::string& payload, std::string& why) {
    retry_after_s_ = 0;
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      why = curl_easy_strerror(rc);
      return Outcome::Retry;
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    why = "HTTP " + std::to_string(status);
    if (status >= 200 && status < 300) return Outcome::Accepted;
    if (status == 429 || status >= 500 || status == 408) return Outcome::Retry;
    return Outcome::Rejected;
  }

  void send_loop() {
    std::minstd_rand jitter(static_cast<unsigned>(self_pid_));
    unsigned backoff_ms = 0;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Wait for a full batch, for the oldest record to have waited long
      // enough, or for the stop.
      while (!stopping_ && queue_.size() < o_.batch &&
             (queue_.empty() ||
              Clock::now() < oldest_ + std::chrono::milliseconds(o_.batch_wait_ms))) {
        if (queue_.empty())
          cv_.wait(lock);
        else
          cv_.wait_until(lock, oldest_ + std::chrono::milliseconds(o_.batch_wait_ms));
      }
      // Drops come only while the queue is full, and are reported once a
      // batch has left it.
      if (stopping_ && (Clock::now() >= linger_until_ || queue_.empty())) return;
      if (queue_.empty()) continue;

      std::vector<const Queued*> batch;
      const std::size_t take = std::min<std::size_t>(queue_.size(), o_.batch);
      for (std::size_t i = 0; i < take; ++i) batch.push_back(&queue_[i]);
      // Records are only appended while the lock is released, and a deque
      // keeps the addresses of its elements on push_back.
      lock.unlock();
      const std::string payload = body(batch);
      std::string why;
      const Outcome outcome = post(payload, why);
      lock.lock();

      if (outcome != Outcome::Retry) {
        // A refused batch is reported in its place, ahead of what follows it,
        // with the entries it held and the counts of the loss reports among
        // them; a batch of reports alone that is refused is said on
        // standard error only (a collector that refuses everything would
        // refuse report after report).
        std::optional<Queued> refusal;
        if (outcome == Outcome::Rejected) {
          std::uint64_t entries = 0, lost = 0;
          bool at_least = false;
          for (std::size_t i = 0; i < take; ++i) {
            const Queued& q = queue_[i];
            if (q.report) {
              lost += q.lost;
              at_least = at_least || q.at_least;
            } else {
              ++entries;
            }
          }
          rejected_ += entries;
          std::fprintf(stderr, "quavtrac: otlp: the collector refused %zu record%s (%s)\n", take,
                       take == 1 ? "" : "s", why.c_str());
          if (entries != 0) {
            refusal = loss_record(entries + lost, at_least, now_us(),
                                  ("entries refused by the collector (" + why + ")").c_str());
            refusal->batch = queue_.front().batch;
            // Between the last record refused and the one after it.
            const Queued& last = queue_[take - 1];
            refusal->record.replace(refusal->observed, kObservedDigits, last.record, last.observed,
                                    kObservedDigits);
          }
        }
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
        if (refusal) queue_.push_front(std::move(*refusal));
        // The room made takes the report of the drops, in their place: after
        // every record queued before them, before every one after.
        const std::uint64_t dropped = dropped_;
        if (dropped != 0) {
          Queued report = loss_record(dropped, false, now_us(),
                                      "entries dropped: the queue to the collector was full");
          report.batch = drop_batch_;
          stamp(report);
          queue_.push_back(std::move(report));
          dropped_ = 0;
          std::fprintf(stderr,
                       "quavtrac: otlp: %llu records were dropped while the queue was full\n",
                       static_cast<unsigned long long>(dropped));
        }
        if (!queue_.empty()) oldest_ = Clock::now() - std::chrono::milliseconds(o_.batch_wait_ms);
        if (failing && outcome == Outcome::Accepted)
          std::fprintf(stderr, "quavtrac: otlp: the collector takes records again\n");
        failing = false;
        backoff_ms = 0;
        continue;
      }
      if (!failing)
        std::fprintf(stderr, "quavtrac: otlp: %s: %s; retrying\n", url_.shown.c_str(), why.c_str());
      failing = true;
      backoff_ms = backoff_ms == 0 ? 100 : std::min(backoff_ms * 2, o_.backoff_max_ms);
      unsigned pause = backoff_ms / 2 + static_cast<unsigned>(jitter() % (backoff_ms / 2 + 1));
      if (retry_after_s_ > 0)
        pause = static_cast<unsigned>(
            std::min<long>(retry_after_s_ * 1000L, static_cast<long>(o_.backoff_max_ms)));
      const auto until = Clock::now() + std::chrono::milliseconds(pause);
      // The pause ends early only for the end of the linger time.
      while (Clock::now() < until && !(stopping_ && Clock::now() >= linger_until_))
        cv_.wait_until(lock, stopping_ ? std::min(until, linger_until_) : until);
      if (stopping_ && Clock::now() >= linger_until_) return;
    }
  }

  const CollectorUrl url_;
  const ShipOptions o_;
  const PriorityMap map_;
  const std::string host_;
  const std::int64_t self_pid_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  long retry_after_s_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  Clock::time_point oldest_{};
  std::uint64_t batch_ = 1;  // the drain's batch being queued
  std::uint64_t dropped_ = 0;
  std::uint64_t drop_batch_ = 0;  // with dropped_: the batch of the oldest drop
  std::int64_t last_observed_ns_ = 0;
  std::uint64_t rejected_ = 0;
  bool stopping_ = false;
  Clock::time_point linger_until_{};
  std::thread sender_;
};

const RegisterDrainSink otlp_sink{
    "otlp", [](const std::string& url, const DrainOptions& o) -> std::unique_ptr<DrainSink> {
      if (url.empty()) throw Error(kExitUsage, "--to otlp=URL needs the collector's URL");
      refuse_output_file(o, "otlp");
      return std::make_unique<OtlpSink>(url, ship_options());
    }};

}  // namespace

}  // namespace qtool
