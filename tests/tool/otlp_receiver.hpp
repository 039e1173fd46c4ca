// A small OTLP/HTTP receiver on 127.0.0.1 for the tests of drain --to
// otlp=URL, which fails on purpose as a test asks (503, 429, connections
// closed unanswered, nobody listening, slow answers), and the records of the
// request bodies it accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace otlptest {

using json = nlohmann::json;

enum class Mode { Ok, Unavailable, TooMany, BadRequest, Reset };

// A small HTTP/1.1 server on 127.0.0.1 that answers OTLP posts as `mode`
// says, `delay_ms` late, and keeps the bodies it accepted; one connection at
// a time.  Its sockets are shut down before they are closed: a child forked
// by the test (a writer) holds copies of them, which would keep them open.
class Receiver {
 public:
  Receiver() {
    listen_on(0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) shut(listener_);
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode m) { mode_ = m; }
  // Answers the next `n` requests as `first` says, then as `then` says.
  void set_modes(Mode first, int n, Mode then) {
    then_ = then;
    countdown_ = n;
    mode_ = first;
  }
  void set_delay(int ms) { delay_ms_ = ms; }
  // Down: the port refuses connections until set_down(false).
  void set_down(bool down) { want_down_ = down; }

  [[nodiscard]] int requests() const { return requests_; }
  [[nodiscard]] std::vector<std::string> bodies(std::size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mu_);
    return {bodies_.begin() + static_cast<std::ptrdiff_t>(std::min(from, bodies_.size())),
            bodies_.end()};
  }
  // How many bodies were accepted so far.
  [[nodiscard]] std::size_t accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_.size();
  }
  [[nodiscard]] std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  [[nodiscard]] std::vector<std::string> headers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }

 private:
  static void shut(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void listen_on(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  void serve() {
    while (!stop_) {
      if (want_down_ && listener_ >= 0) {
        shut(listener_);
        listener_ = -1;
      } else if (!want_down_ && listener_ < 0) {
        listen_on(port_);
      }
      if (listener_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      while (!stop_ && !want_down_ && handle(conn)) {
      }
      shut(conn);
    }
  }

  // Reads `n` more bytes into `buf` (or up to the end of the head when n is
  // 0); false when the connection ended or the test stops.
  bool fill(int conn, std::string& buf, std::size_t want) {
    while (want == 0 ? buf.find("\r\n\r\n") == std::string::npos : buf.size() < want) {
      pollfd p{conn, POLLIN, 0};
      const int rc = ::poll(&p, 1, 20);
      if (stop_ || want_down_) return false;
      if (rc <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // One request on `conn`; false when the connection is to be closed.
  bool handle(int conn) {
    if (!fill(conn, pending_, 0)) {
      pending_.clear();
      return false;
    }
    const std::size_t head_end = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("content-length:");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
    if (!fill(conn, pending_, head_end + length)) {
      pending_.clear();
      return false;
    }
    std::string body = pending_.substr(head_end, length);
    pending_.erase(0, head_end + length);
    ++requests_;
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    const Mode m = mode_;
    if (countdown_ > 0 && --countdown_ == 0) mode_ = then_.load();
    if (m == Mode::Reset) return false;
    std::string reply;
    switch (m) {
      case Mode::Ok: {
        std::lock_guard<std::mutex> lock(mu_);
        bodies_.push_back(std::move(body));
        paths_.push_back(head.substr(0, head.find("\r\n")));
        headers_.push_back(head);
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        break;
      }
      case Mode::Unavailable:
        reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        break;
      case Mode::TooMany:
        reply = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n";
        break;
      default: reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"; break;
    }
    return ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(reply.size());
  }

  int listener_ = -1;
  int port_ = 0;
  std::string pending_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> want_down_{false};
  std::atomic<Mode> mode_{Mode::Ok};
  std::atomic<Mode> then_{Mode::Ok};
  std::atomic<int> countdown_{0};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> paths_;
  std::vector<std::string> headers_;
};

// ---- the request bodies -----------------------------------------------------------

// The attributes of a resource or a record as a name -> value map.
inline std::map<std::string, json> attributes(const json& list) {
  std::map<std::string, json> out;
  for (const json& a : list) out[a["key"].get<std::string>()] = a["value"];
  return out;
}

// One log record and the attributes of the resource it came under.
struct Flat {
  std::map<std::string, json> resource;
  json record;
};

// The records of OTLP/JSON requests (ExportLogsServiceRequest), in the order
// of the requests and, within one, of their ResourceLogs.
inline std::vector<Flat> flatten(const std::vector<json>& requests) {
  std::vector<Flat> out;
  for (const json& req : requests)
    for (const json& rl : req["resourceLogs"])
      for (const json& sl : rl["scopeLogs"]) {
        EXPECT_EQ(sl["scope"]["name"], "quavtrac");
        for (const json& rec : sl["logRecords"])
          out.push_back({attributes(rl["resource"]["attributes"]), rec});
      }
  return out;
}

}  // namespace otlptest
