// Attaching the trace segment as a consumer: never creating it, and trusting
// it only after its size, eyecatcher and creation flag have been checked.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "region.hpp"
#include "tool.hpp"

namespace qtool {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

const char* health_text(Health h) {
  switch (h) {
    case Health::Sound: return "sound";
    case Health::TooSmall: return "smaller than the trace layout";
    case Health::Foreign: return "not a trace segment (eyecatcher is not \"TRACE BUFFER\")";
    case Health::Unfinished: return "creation not completed (initComplete is not 1)";
  }
  return "unknown";
}

Segment open_segment(bool tolerate_damage) {
  Segment s;
  s.id = ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  if (s.id < 0) {
    if (errno == ENOENT)
      throw Error(kExitNoSegment,
                  "no trace segment exists: a traced program creates it with its first trace "
                  "call, and so does 'quavtrac follow --create'");
    throw Error(kExitFailure, errno_text("cannot open the trace segment"));
  }
  if (::shmctl(s.id, IPC_STAT, &s.ds) != 0)
    throw Error(kExitFailure, errno_text("cannot query the trace segment"));

  auto refuse = [&](Health h) -> Segment {
    s.health = h;
    if (s.h != nullptr) {
      ::shmdt(s.h);
      s.h = nullptr;
    }
    if (tolerate_damage) return s;
    throw Error(kExitDamaged, std::string("the trace segment is damaged: ") + health_text(h));
  };

  // Reading past a short segment would fault: its size decides before any
  // byte of it is looked at.
  if (s.ds.shm_segsz < XTR_SHM_SIZE) return refuse(Health::TooSmall);

  void* addr = ::shmat(s.id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1))
    throw Error(kExitFailure, errno_text("cannot attach the trace segment"));
  s.h = static_cast<xtr_hdr*>(addr);

  if (std::memcmp(s.h->eyecatcher, "TRACE BUFFER", 12) != 0) {
    // A creator zeroes the segment first and writes the eyecatcher last: a
    // zero first byte is a creation still running or one that failed.
    return refuse(s.h->eyecatcher[0] == '\0' ? Health::Unfinished : Health::Foreign);
  }
  if (quavtrac::hdr::InitComplete::get(s.h) != 1) return refuse(Health::Unfinished);

  std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(s.h, std::memory_order_release);
  return s;
}

BufferLockGuard::BufferLockGuard() {
  if (xtr_lock_buf() != 0) throw Error(kExitFailure, errno_text("cannot take the buffer lock"));
}

BufferLockGuard::~BufferLockGuard() { xtr_unlock_buf(); }

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {
extern "C" void on_stop_signal(int signo) { g_stop_signal = signo; }
}  // namespace

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

bool decorate_stdout() {
  if (!::isatty(STDOUT_FILENO)) return false;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace qtool
