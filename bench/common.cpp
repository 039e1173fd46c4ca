/*
 * Gives a benchmark process its own IPC namespace, a semaphore lock to time as the floor, and
 * repeatable message arguments. Enter the namespace before making a FloorSem, since a semaphore id
 * is valid only in the namespace that created it. Both floor methods take the same steps and
 * differ only in how semop is reached.
 */
#include "common.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys.hpp"  // the library's in-place semop, for the floor made the same way

namespace qtr_bench {
namespace {

bool write_file(const char* path, const std::string& text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Each row's from points into hosts of the same object, so a copied table would still refer to the
// original.
struct ArgsTable {
  Args rows[kArgCount];
  char hosts[kArgCount][16];
  ArgsTable() noexcept {
    std::uint32_t x = 2463534242u;  // xorshift32: the same inputs in every run
    for (std::size_t i = 0; i < kArgCount; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      std::snprintf(hosts[i], sizeof hosts[i], "10.%u.%u.%u", (x >> 8) & 0xFFu, (x >> 16) & 0xFFu,
                    (x >> 24) & 0xFFu);
      // request lies in 0 to 1048575, micros in 0 to 99999.
      rows[i] =
          Args{static_cast<int>(x & 0xFFFFFu), static_cast<int>((x >> 12) % 100000u), hosts[i]};
    }
  }
};

}  // namespace

bool enter_private_ipc_namespace() noexcept {
  if (::unshare(CLONE_NEWIPC) == 0) return true;
  // Read before unshare: in a new user namespace without a map, both calls return the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
  // Without this the kernel refuses a gid_map from an unprivileged process.
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  return true;
}

bool smoke() noexcept {
  const char* v = std::getenv("QTR_BENCH_SMOKE");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

long env_long(const char* name, long fallback) noexcept {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole text must parse: "20x", "0" and "-5" all give the fallback.
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

FloorSem::FloorSem() noexcept : id_(::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600)) {}

FloorSem::~FloorSem() {
  if (owner_ && id_ >= 0) ::semctl(id_, 0, IPC_RMID);
}

std::int64_t FloorSem::lock_stamp_unlock() const noexcept {
  // The kernel applies both operations or neither, so an interrupted wait can be repeated without
  // raising the count twice.
  sembuf lock[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  while (::semop(id_, lock, 2) != 0 && errno == EINTR) {
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  sembuf unlock[1] = {{0, -1, SEM_UNDO}};
  while (::semop(id_, unlock, 1) != 0 && errno == EINTR) {
  }
  return tv.tv_sec;
}

std::int64_t FloorSem::lock_stamp_unlock_in_place() const noexcept {
  sembuf lock[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  // Here the error arrives as a negative return value, not through errno.
  while (quavtrac::sys::sem_op_in_place(id_, lock, 2) == -EINTR) {
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  sembuf unlock[1] = {{0, -1, SEM_UNDO}};
  while (quavtrac::sys::sem_op_in_place(id_, unlock, 1) == -EINTR) {
  }
  return tv.tv_sec;
}

const Args* args_table() noexcept {
  static const ArgsTable table;
  return table.rows;
}

}  // namespace qtr_bench
