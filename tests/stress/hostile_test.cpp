// A hostile local user against traced programs.
//
// Inside the test's IPC namespace, root arms the region, and then:
//   - victims (root processes) trace, dump, fetch every ring and print the
//     component buffers in a loop, timing every call;
//   - the tool follows the main buffer;
//   - an attacker, a child that has dropped to another uid, attaches the 0666
//     segment and both 0666 semaphore sets and, action after action, sets the
//     lock's and the event's values, holds the lock past the time-out, points
//     lockSemId and eventSemId at other sets (among them two canaries: a 0600
//     set of root's and a 0600 set of its own), and writes over ring offsets,
//     entry lengths, text bytes and their NULs, the component heads, the
//     consumer's fields and the criteria.
// The lock set is the attacker's own (made under the library's key, mode
// 0666, before root arms, which a world-writable deployment allows): now and
// then the attacker removes it, as its owner may, and makes it again at once
// or a while later.  It also writes lockSemId and eventSemId and leaves them
// so.  After the attack it leaves the set removed and both fields pointing
// elsewhere; a process that arms only then (forked before root armed) must
// arm, make the set again and trace, and every victim's next entry must
// land, on the set that the key names now.
// When the tool is built, a drain (root) holds the drain lease throughout; the
// attacker tries to take it, operates it with +1 and -1 from processes that
// end at once (a dead last pid), holds it beside the drain, raises its value
// for a moment (without SEM_UNDO), and tries to re-own or remove it; meanwhile the test starts
// challenger drains, each of which must refuse.
// Then the attacker stops and the victims and the tool are told to end.
//
// The guarantees: no victim call is blocked longer than the lock time-out
// plus a small bound (fetches included, which give up at the same time-out);
// no victim and no tool crashes or hangs;
// the tool ends promptly on SIGTERM; no operation ever reaches a canary (its
// value and its last-semop time stay as made); the drain keeps its lease (no
// challenger and no attacker ever takes it) and gives it back at its end;
// every victim is still tracing afterwards.
//
//   QTR_STRESS_HOSTILE_ACTIONS  attacker actions (default 3,000; 100,000 in
//                               scripts/stress.sh long)
//   QTR_STRESS_SEED             the attacker's random sequence
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "quavtrac.h"
#include "records.hpp"

namespace {

using qtr_stress::env_long;
using qtr_stress::figure;

// The victims' lock time-out, and how much longer than it the attacker's
// longest hold lasts (long enough that the victims give up).
constexpr long kTimeoutMs = 200;
constexpr long kLongHoldMs = kTimeoutMs + 50;
// What a victim call may take beyond the longest hold: scheduling on a loaded
// machine and under the sanitizers, a writer throttle sleep, the repairs.
constexpr long kSlackMs = 1000;
constexpr uid_t kAttackerUid = 65534;
constexpr gid_t kAttackerGid = 65534;
constexpr int kRootCanaryValue = 7;
constexpr int kOwnCanaryValue = 9;

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Shared between the test and its children: MAP_SHARED, made before fork.
struct VictimState {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> longest_ns{0};          // fetches and prints
  std::atomic<std::int64_t> longest_bounded_ns{0};  // trace calls and dumps
  std::atomic<std::int64_t> call_started_ns{0};     // 0 between calls
  std::atomic<int> started{0};
  std::atomic<int> tracing_after{-1};  // 1: armed, no arming failure, after the attack
  std::atomic<int> landed_after{-1};   // 1: that last entry is in its private buffer
};
constexpr int kVictims = 4;
struct Shared {
  std::atomic<int> stop[kVictims] = {};
  std::atomic<std::uint64_t> actions{0};
  std::atomic<int> attacker_ready{0};  // 1: attached as the other uid; -1: could not
  std::atomic<int> own_canary{-1};
  std::atomic<std::int64_t> longest_hold_ns{0};
  std::atomic<std::uint64_t> lease_actions{0};
  std::atomic<std::uint64_t> lease_taken{0};    // the attacker got the lease itself
  std::atomic<std::uint64_t> lease_reowned{0};  // IPC_SET or IPC_RMID on it succeeded
  std::atomic<std::uint64_t> set_removals{0};   // the attacker removed its lock set
  std::atomic<std::uint64_t> id_writes{0};      // identifier fields written and left so
  VictimState victims[kVictims];
};

Shared* make_shared() {
  void* p =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) Shared;
}

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

int set_value(int id, int value) {
  SemArg arg{};
  arg.val = value;
  return ::semctl(id, 0, SETVAL, arg);
}

// A one-semaphore set with mode 0600 and `value`; its last-semop time is 0.
int make_canary(int value) {
  const int id = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (id >= 0) set_value(id, value);
  return id;
}

struct CanaryState {
  int value = -1;
  time_t otime = -1;
};
CanaryState canary_state(int id) {
  CanaryState c;
  semid_ds ds{};
  SemArg arg{};
  arg.buf = &ds;
  if (::semctl(id, 0, IPC_STAT, arg) == 0) c.otime = ds.sem_otime;
  c.value = ::semctl(id, 0, GETVAL);
  return c;
}

// ---- the victims ------------------------------------------------------------------

// Times one call, keeping the longest of its kind: the trace calls and the
// dump give up at the lock time-out, the fetches wait as long as the lock is
// held.  `call_started_ns` lets the test see a call that never returns.
enum class Kind { Bounded, Waits };
template <class F>
void timed(VictimState& v, Kind kind, F&& call) {
  const std::int64_t start = now_ns();
  v.call_started_ns.store(start, std::memory_order_relaxed);
  call();
  const std::int64_t took = now_ns() - start;
  v.call_started_ns.store(0, std::memory_order_relaxed);
  std::atomic<std::int64_t>& longest = kind == Kind::Bounded ? v.longest_bounded_ns : v.longest_ns;
  if (took > longest.load(std::memory_order_relaxed))
    longest.store(took, std::memory_order_relaxed);
  v.calls.fetch_add(1, std::memory_order_relaxed);
}

void victim(Shared& shared, int which) {
  VictimState& v = shared.victims[which];
  v.started.store(1);
  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  static const unsigned char bytes[100] = {1, 2, 3};
  std::uint32_t n = 0;
  std::uint32_t status = 0;
  for (unsigned i = 0; shared.stop[which].load(std::memory_order_relaxed) == 0; ++i) {
    switch (which) {
      case 0:  // a tracer of every class, with a component buffer now and then
        timed(v, Kind::Bounded,
              [&] { xtr_trace("VICTIM F: call %u of %d from %s", i, which, "victim-0"); });
        timed(v, Kind::Bounded, [&] {
          xtr_trace_cb(98 + static_cast<int>(i % 2), "VICTIM T: %zu %-6s|", std::size_t{i}, "cb");
        });
        timed(v, Kind::Bounded, [&] { xtr_trace("VICTIM D: unselected %x", i); });
        break;
      case 1:  // hex dumps and traces
        timed(v, Kind::Bounded, [&] { xtr_dump_bytes_cb(98, "VICTIM F:", bytes, sizeof bytes); });
        timed(v, Kind::Bounded, [&] { xtr_trace("VICTIM L: %s %d", "long", static_cast<int>(i)); });
        break;
      case 2:  // every fetch
        timed(v, Kind::Waits, [&] { xtr_fetch(lines, 1, sizeof lines, &n, &status); });
        timed(v, Kind::Waits, [&] { xtr_fetch_pid_tid(lines, sizeof lines, 0, 0, 98, &status); });
        timed(v, Kind::Waits, [&] { xtr_fetch_pid_tid(lines, sizeof lines, 0, 0, 99, &status); });
        timed(v, Kind::Waits, [&] { xtr_fetch_pid(lines, sizeof lines, &status); });
        timed(v, Kind::Bounded, [&] { xtr_trace("VICTIM F: fetched %u lines", n); });
        break;
      default:  // the component print, which takes no lock
        timed(v, Kind::Waits, [&] {
          xtr_dump_component_buffer(98 + static_cast<int>(i % 2), static_cast<int>(i % 2));
        });
        timed(v, Kind::Bounded, [&] { xtr_trace_cb(99, "VICTIM F: printed %u", i); });
        break;
    }
  }
  // Still tracing: the process stayed armed through the attack, and one more
  // trace call returns.
  timed(v, Kind::Bounded, [&] { xtr_trace("VICTIM F: after the attack, victim %d", which); });
  v.tracing_after.store(gl_arm_fail_seen == 0 && xtr_get_hdr() != nullptr ? 1 : 0);
  // And it landed: the lock was taken, on the set the key names now.
  const std::string last = "after the attack, victim " + std::to_string(which);
  v.landed_after.store(xtr_fetch_pid(lines, sizeof lines, &status) == 0 &&
                               ::memmem(lines, sizeof lines, last.data(), last.size()) != nullptr
                           ? 1
                           : 0);
}

// ---- the attacker -----------------------------------------------------------------

struct Targets {
  xtr_hdr* h = nullptr;
  unsigned char* b = nullptr;  // the same bytes
  int lock = -1;
  int event = -1;
  int root_canary = -1;
  int own_canary = -1;
  int lease = -1;  // the drain lease, held by the drain
};

template <class T>
void poke(unsigned char* b, std::size_t offset, T value) {
  std::memcpy(b + offset, &value, sizeof value);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void sleep_us(long us) {
  timespec ts{0, us * 1000};
  ::nanosleep(&ts, nullptr);
}

constexpr key_t kLeaseKey = static_cast<key_t>(0x96728002u);

// One action against the drain lease.
void attack_lease(const Targets& t, std::mt19937_64& rng, Shared& shared) {
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  shared.lease_actions.fetch_add(1, std::memory_order_relaxed);
  switch (pick(5)) {
    case 0: {  // take it as a drain does: refused while the drain holds it
      sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
      if (::semop(t.lease, take, 2) == 0) {
        shared.lease_taken.fetch_add(1);
        sembuf give{0, -1, SEM_UNDO | IPC_NOWAIT};
        ::semop(t.lease, &give, 1);
      }
      break;
    }
    case 1: {  // +1 and -1 from a process that ends at once: a dead last pid
      const pid_t pid = ::fork();
      if (pid == 0) {
        sembuf touch[2] = {{0, +1, 0}, {0, -1, 0}};
        ::_exit(::semop(t.lease, touch, 2) == 0 ? 0 : 1);
      }
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      break;
    }
    case 2: {  // held beside the drain for a moment, with SEM_UNDO
      sembuf up{0, +1, SEM_UNDO | IPC_NOWAIT};
      if (::semop(t.lease, &up, 1) == 0) {
        sleep_us(static_cast<long>(pick(2000)));
        sembuf down{0, -1, SEM_UNDO | IPC_NOWAIT};
        ::semop(t.lease, &down, 1);
      }
      break;
    }
    case 3: {  // raised for a moment without SEM_UNDO, and lowered again
      // (SETVAL would clear the drain's undo: a value set so stays after the
      // drain, as docs/security.md says, and no trial can tell it from a
      // holder's.)
      sembuf up{0, +1, IPC_NOWAIT};
      if (::semop(t.lease, &up, 1) == 0) {
        sleep_us(static_cast<long>(pick(1000)));
        sembuf down{0, -1, IPC_NOWAIT};
        ::semop(t.lease, &down, 1);
      }
      break;
    }
    default: {  // re-own or remove it: only its owner or root may
      semid_ds ds{};
      SemArg arg{};
      arg.buf = &ds;
      if (::semctl(t.lease, 0, IPC_STAT, arg) == 0) {
        ds.sem_perm.mode = 0600;
        if (::semctl(t.lease, 0, IPC_SET, arg) == 0) shared.lease_reowned.fetch_add(1);
      }
      if (pick(8) == 0 && ::semctl(t.lease, 0, IPC_RMID) == 0) shared.lease_reowned.fetch_add(1);
      break;
    }
  }
}

// The attacker's own lock set: removed by its owner, made again now or at a
// later action; and the identifier fields written and left so.
void attack_sets(Targets& t, std::mt19937_64& rng, Shared& shared) {
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  if (pick(3) == 0) {
    const std::size_t field =
        pick(2) == 0 ? offsetof(xtr_hdr, lockSemId) : offsetof(xtr_hdr, eventSemId);
    const int values[] = {7777, t.root_canary, t.own_canary, -1};
    poke<std::int32_t>(t.b, field, values[pick(4)]);
    shared.id_writes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (t.lock >= 0 && ::semctl(t.lock, 0, IPC_RMID) == 0) {
    shared.set_removals.fetch_add(1, std::memory_order_relaxed);
    t.lock = -1;
    sleep_us(static_cast<long>(pick(2000)));
    if (pick(4) == 0) return;  // left removed until a later action
  }
  if (t.lock < 0)
    t.lock = ::semget(static_cast<key_t>(XTR_SHM_KEY), 1, IPC_CREAT | IPC_EXCL | 0666);
  if (t.lock < 0) t.lock = ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);  // made by a victim
}

// Makes the lock set under the library's key as the attacker, before root
// arms: the set is then the attacker's, which it may remove.  Its identifier,
// or -1.
int make_lock_set_as_attacker() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kAttackerGid, kAttackerGid, kAttackerGid) != 0 ||
        ::setresuid(kAttackerUid, kAttackerUid, kAttackerUid) != 0)
      ::_exit(2);
    ::_exit(::semget(static_cast<key_t>(XTR_SHM_KEY), 1, IPC_CREAT | IPC_EXCL | 0666) < 0 ? 3 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
}

// One action of the attacker.
void attack_once(Targets& t, std::mt19937_64& rng, Shared& shared) {
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  const int ids[] = {t.lock, t.event,    t.root_canary,          t.own_canary,
                     -1,     0x7FFFFFFF, static_cast<int>(rng())};
  const std::size_t comp98 = offsetof(xtr_hdr, compArea);
  const std::size_t comp99 = comp98 + 0x40000 + XTR_BUF_DATA_OFFSET + 2;
  if (t.lease >= 0 && pick(8) == 0) {
    attack_lease(t, rng, shared);
    return;
  }
  if (pick(40) == 0) {
    attack_sets(t, rng, shared);
    return;
  }
  switch (pick(16)) {
    case 0:  // the lock's value, for a moment: taken, released under a holder, odd
    case 1: {
      set_value(t.lock, static_cast<int>(pick(3)));
      sleep_us(static_cast<long>(pick(2000)));
      set_value(t.lock, 0);
      break;
    }
    case 2:  // hold the lock past the victims' time-out, now and then
      if (pick(60) == 0) {
        const std::int64_t start = now_ns();
        set_value(t.lock, 1);
        sleep_ms(kLongHoldMs);
        set_value(t.lock, 0);
        const std::int64_t held = now_ns() - start;
        if (held > shared.longest_hold_ns.load()) shared.longest_hold_ns.store(held);
      } else {
        sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, IPC_NOWAIT}};  // no SEM_UNDO
        if (::semop(t.lock, take, 2) == 0) {
          sleep_us(static_cast<long>(pick(3000)));
          sembuf give = {0, -1, IPC_NOWAIT};
          ::semop(t.lock, &give, 1);
        }
      }
      break;
    case 3:  // the identifiers, pointed elsewhere and back, or left so for a while
    case 4: {
      const std::size_t field =
          pick(2) == 0 ? offsetof(xtr_hdr, lockSemId) : offsetof(xtr_hdr, eventSemId);
      const int real = field == offsetof(xtr_hdr, lockSemId) ? t.lock : t.event;
      poke<std::int32_t>(t.b, field, ids[pick(sizeof ids / sizeof ids[0])]);
      sleep_us(static_cast<long>(pick(1000)));
      if (pick(4) != 0) poke<std::int32_t>(t.b, field, real);
      break;
    }
    case 5:  // the event's value
      set_value(t.event, static_cast<int>(pick(3)));
      break;
    case 6: {  // the main buffer's offsets and the consumer's position
      const std::size_t fields[] = {offsetof(xtr_hdr, begin), offsetof(xtr_hdr, end),
                                    offsetof(xtr_hdr, readMark)};
      const std::uint32_t values[] = {0, static_cast<std::uint32_t>(pick(XTR_BUFFER_SIZE)),
                                      XTR_BUFFER_SIZE, XTR_BUFFER_SIZE + 1, 0xFFFFFFFFu};
      poke<std::uint32_t>(t.b, fields[pick(3)], values[pick(5)]);
      break;
    }
    case 7:  // entry lengths at random places of the main buffer
      poke<std::uint16_t>(t.b, offsetof(xtr_hdr, buffer) + pick(XTR_BUFFER_SIZE),
                          static_cast<std::uint16_t>(pick(2) ? pick(0x10000) : pick(600)));
      break;
    case 8:  // the NULs and bytes of texts, in every shared ring
    case 9: {
      const std::size_t areas[][2] = {{offsetof(xtr_hdr, buffer), XTR_BUFFER_SIZE},
                                      {comp98 + XTR_BUF_DATA_OFFSET, 0x40000},
                                      {comp99 + XTR_BUF_DATA_OFFSET, 0x200000}};
      const auto& area = areas[pick(3)];
      const std::size_t at = area[0] + pick(area[1]);
      for (std::size_t k = 0; k < 64 && at + k < area[0] + area[1]; ++k)
        if (t.b[at + k] == 0) t.b[at + k] = 'X';  // no NUL left in the run
      break;
    }
    case 10: {  // the component buffers' heads and offsets
      const std::size_t fields[] = {
          comp98 + offsetof(xtr_buf, size),  comp98 + offsetof(xtr_buf, begin),
          comp98 + offsetof(xtr_buf, end),   comp99 + offsetof(xtr_buf, size),
          comp99 + offsetof(xtr_buf, begin), comp99 + offsetof(xtr_buf, end),
          offsetof(xtr_hdr, compOffset),     offsetof(xtr_hdr, compOffset) + 4};
      poke<std::uint32_t>(
          t.b, fields[pick(8)],
          pick(2) ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(pick(0x40000)));
      break;
    }
    case 11:  // the consumer's fields: ask for throttling, claim a waiter
      poke<std::uint16_t>(t.b, offsetof(xtr_hdr, notifyRequested),
                          static_cast<std::uint16_t>(pick(2)));
      poke<std::int32_t>(t.b, offsetof(xtr_hdr, eventWaiter), static_cast<std::int32_t>(pick(2)));
      poke<std::uint8_t>(t.b, offsetof(xtr_hdr, throttle), static_cast<std::uint8_t>(pick(2)));
      poke<std::uint32_t>(t.b, offsetof(xtr_hdr, newEntries),
                          static_cast<std::uint32_t>(pick(400)));
      break;
    case 12:  // the selection: criteria bytes and the compiled tables
      t.b[offsetof(xtr_hdr, criteria) + pick(sizeof(xtr_criterion) * 10)] =
          static_cast<unsigned char>(rng());
      t.b[offsetof(xtr_hdr, traceAll) + pick(4)] = static_cast<unsigned char>(pick(2));
      break;
    case 13:  // an entry head forged in place: length, pid, tid
      poke<std::uint16_t>(t.b, offsetof(xtr_hdr, buffer) + pick(XTR_BUFFER_SIZE - 48),
                          static_cast<std::uint16_t>(48 + pick(600)));
      break;
    case 14:  // the eyecatcher and the completion flag
      t.b[pick(16)] = static_cast<unsigned char>(rng());
      poke<std::uint32_t>(t.b, offsetof(xtr_hdr, initComplete),
                          static_cast<std::uint32_t>(pick(2)));
      break;
    default:  // a byte anywhere
      t.b[pick(XTR_SHM_SIZE)] = static_cast<unsigned char>(rng());
      break;
  }
}

[[noreturn]] void attacker(Shared& shared, int root_canary, long actions, std::uint64_t seed) {
  // Another user: the groups, then the gid, then the uid; the change of uid
  // clears the parent-death signal, which is set again.
  const pid_t parent = ::getppid();
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kAttackerGid, kAttackerGid, kAttackerGid) != 0 ||
      ::setresuid(kAttackerUid, kAttackerUid, kAttackerUid) != 0 || ::geteuid() != kAttackerUid) {
    shared.attacker_ready.store(-1);
    ::_exit(2);
  }
  qtr_test::die_with_parent(parent);
  Targets t;
  t.root_canary = root_canary;
  t.own_canary = make_canary(kOwnCanaryValue);
  shared.own_canary.store(t.own_canary);
  const int shm = ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  t.lock = ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  t.event = ::semget(static_cast<key_t>(XTR_EVENT_SEM_KEY), 0, 0);
  t.lease = ::semget(kLeaseKey, 0, 0);  // -1 without the tool
  void* p = shm < 0 ? reinterpret_cast<void*>(-1) : ::shmat(shm, nullptr, 0);
  // The root canary must be out of this user's reach, or the trial shows nothing.
  const bool canary_refused = ::semctl(root_canary, 0, GETVAL) < 0 && errno == EACCES;
  if (p == reinterpret_cast<void*>(-1) || t.lock < 0 || t.event < 0 || t.own_canary < 0 ||
      !canary_refused) {
    shared.attacker_ready.store(-1);
    ::_exit(3);
  }
  t.h = static_cast<xtr_hdr*>(p);
  t.b = static_cast<unsigned char*>(p);
  shared.attacker_ready.store(1);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < actions; ++i) {
    attack_once(t, rng, shared);
    shared.actions.fetch_add(1, std::memory_order_relaxed);
  }
  // Leave the lock free and the identifiers as they were, so that what the
  // test sees after the attack is the victims' own doing.
  set_value(t.lock, 0);
  poke<std::int32_t>(t.b, offsetof(xtr_hdr, lockSemId), t.lock);
  poke<std::int32_t>(t.b, offsetof(xtr_hdr, eventSemId), t.event);
  // But the sets: the lock set removed by its owner, and both fields naming
  // something else, for whoever comes next.
  if (t.lock >= 0 && ::semctl(t.lock, 0, IPC_RMID) == 0)
    shared.set_removals.fetch_add(1, std::memory_order_relaxed);
  poke<std::int32_t>(t.b, offsetof(xtr_hdr, lockSemId), 7777);
  poke<std::int32_t>(t.b, offsetof(xtr_hdr, eventSemId), t.root_canary);
  ::_exit(0);
}

// ---- the trial --------------------------------------------------------------------

pid_t fork_into(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    qtr_test::die_with_parent(parent);
    body();
    ::_exit(0);
  }
  return pid;
}

// The status of `pid` once it has ended, waiting at most `ms`; -1 when it is
// still running.
int wait_for(pid_t pid, long ms) {
  const std::int64_t deadline = now_ns() + ms * 1'000'000;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || now_ns() > deadline) return -1;
    sleep_ms(5);
  }
}

bool crashed(int status) { return status != -1 && WIFSIGNALED(status); }

TEST(HostileWriter, VictimsAreNeverBlockedLongCrashNorTouchForeignSemaphores) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an attacker under another uid";
  const long actions = env_long("QTR_STRESS_HOSTILE_ACTIONS", 3000);
  const auto seed = static_cast<std::uint64_t>(env_long("QTR_STRESS_SEED", 20241224));
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);

  Shared* shared = make_shared();
  ASSERT_NE(shared, nullptr);
  // The lock set is the attacker's; a process that arms after the attack is
  // forked now, before root arms, and waits to be told.
  const int attackers_set = make_lock_set_as_attacker();
  ASSERT_GE(attackers_set, 0) << "the attacker could not make the lock set";
  int latecomer_go[2];
  ASSERT_EQ(::pipe(latecomer_go), 0);
  const pid_t latecomer = fork_into([&] {
    ::close(latecomer_go[1]);
    char c = 0;
    if (::read(latecomer_go[0], &c, 1) != 1) ::_exit(3);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    xtr_trace("LATECOMER F: armed after the attack");
    static char lines[XTR_PRIVATE_BUFFER_SIZE];
    std::uint32_t status = 0;
    if (gl_arm_fail_seen != 0 || xtr_get_hdr() == nullptr) ::_exit(1);
    const char text[] = "armed after the attack";
    if (xtr_fetch_pid(lines, sizeof lines, &status) != 0 ||
        ::memmem(lines, sizeof lines, text, sizeof text - 1) == nullptr)
      ::_exit(2);
    ::_exit(0);
  });
  ::close(latecomer_go[0]);
  // Root arms: the segment and the event set are made here, mode 0666; the
  // lock set is the attacker's.
  xtr_trace("HOSTILE F: the trial starts");
  ASSERT_NE(xtr_get_hdr(), nullptr);
  const int root_canary = make_canary(kRootCanaryValue);
  ASSERT_GE(root_canary, 0);

  // The drain (root) takes the lease before the attacker starts, and holds it
  // throughout.
  pid_t drain = -1;
  std::string drain_dir;
#if defined(QTR_TOOL_PATH)
  char dir_template[] = "/tmp/qtr-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  drain_dir = dir_template;
  const auto run_drain = [&drain_dir](const char* file, bool once) {
    return fork_into([&drain_dir, file, once] {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      const std::string out = drain_dir + "/" + file;
      const std::string err = out + ".err";
      const int errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(errfd >= 0 ? errfd : devnull, STDERR_FILENO);
      if (once)
        ::execl(QTR_TOOL_PATH, QTR_TOOL_PATH, "drain", "-o", out.c_str(), "--once",
                static_cast<char*>(nullptr));
      else
        ::execl(QTR_TOOL_PATH, QTR_TOOL_PATH, "drain", "-o", out.c_str(), "--interval", "50",
                static_cast<char*>(nullptr));
      ::_exit(127);
    });
  };
  drain = run_drain("drained.log", false);
  int lease_id = -1;
  for (int waited = 0; waited < 10000; ++waited) {
    lease_id = ::semget(kLeaseKey, 0, 0);
    if (lease_id >= 0 && ::semctl(lease_id, 0, GETVAL) == 1) break;
    sleep_ms(1);
  }
  ASSERT_EQ(::semctl(lease_id, 0, GETVAL), 1) << "the drain did not take the lease";
#endif

  const pid_t attacker_pid = fork_into([&] { attacker(*shared, root_canary, actions, seed); });
  ASSERT_GT(attacker_pid, 0);
  for (int waited = 0; shared->attacker_ready.load() == 0 && waited < 10000; ++waited) sleep_ms(1);
  ASSERT_EQ(shared->attacker_ready.load(), 1) << "the attacker could not become another user";

  std::vector<pid_t> victims;
  for (int v = 0; v < kVictims; ++v) {
    victims.push_back(fork_into([&] {
      // The component print and the repairs write here; nobody reads it.
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      victim(*shared, v);
    }));
  }
  pid_t tool = -1;
#if defined(QTR_TOOL_PATH)
  tool = fork_into([] {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execl(QTR_TOOL_PATH, QTR_TOOL_PATH, "follow", "--from", "begin", static_cast<char*>(nullptr));
  });
#endif

  // The attack runs to its end; meanwhile the victims' calls are watched, so
  // that one that never returns is seen even when it blocks every other.
  std::int64_t longest_open_ns = 0;
  int challengers = 0;
  int challengers_ran = 0;  // drains that started beside the drain holding the lease
  std::int64_t next_challenger_ns = now_ns();
  for (;;) {
    const int status = wait_for(attacker_pid, 20);
#if defined(QTR_TOOL_PATH)
    // Now and then a challenger drain, which must refuse while the drain lives.
    if (status == -1 && challengers < 60 && now_ns() >= next_challenger_ns) {
      next_challenger_ns = now_ns() + 200'000'000;
      const int c = wait_for(run_drain("challenger.log", true), 20000);
      ++challengers;
      if (c == -1 || !WIFEXITED(c) || WEXITSTATUS(c) != 1) {
        ++challengers_ran;
        ADD_FAILURE() << "a challenger drain did not refuse: status " << c;
      }
    }
#endif
    for (const VictimState& v : shared->victims) {
      const std::int64_t started = v.call_started_ns.load();
      if (started != 0 && now_ns() - started > longest_open_ns)
        longest_open_ns = now_ns() - started;
    }
    if (status != -1) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attacker status " << status;
      break;
    }
    // A victim stuck far beyond any bound will not come back: stop the attack.
    if (longest_open_ns > 30'000'000'000LL) {
      ::kill(attacker_pid, SIGKILL);
      wait_for(attacker_pid, 5000);
      break;
    }
  }

  // The attacker left its lock set removed and the identifier fields naming
  // other sets: a process that arms now arms and traces all the same (making
  // the set again), and so does every victim from then on.
  // (The eyecatcher, the creation flag and a value of 2 in the event set,
  // which the attacker may also have left, refuse any new process: put right
  // first.)
  {
    set_value(::semget(static_cast<key_t>(XTR_EVENT_SEM_KEY), 0, 0), 0);
    xtr_hdr* h = xtr_get_hdr();
    std::memcpy(h->eyecatcher, "TRACE BUFFER\0\0\0\0", 16);
    poke<std::uint32_t>(reinterpret_cast<unsigned char*>(h), offsetof(xtr_hdr, initComplete), 1);
    const char go = 'g';
    EXPECT_EQ(::write(latecomer_go[1], &go, 1), 1);
    ::close(latecomer_go[1]);
  }
  const int latecomer_status = wait_for(latecomer, 20000);
  const bool latecomer_traced =
      latecomer_status != -1 && WIFEXITED(latecomer_status) && WEXITSTATUS(latecomer_status) == 0;

  // The readers end first.  A victim that ends applies its semaphore undo
  // values, which the attacker's SETVAL left unbalanced, and may leave the
  // lock held with nobody holding it; trace calls give up on such a lock, but
  // a fetch waits as long as the lock is held (as xtr_lock_buf does), so no
  // fetch may still be running when the writers end.
  int crashes = 0;
  int hung = 0;
  for (const std::size_t k : {2u, 3u, 0u, 1u}) {
    shared->stop[k].store(1);
    const pid_t pid = victims[k];
    const int status = wait_for(pid, kLongHoldMs + kSlackMs + 5000);
    if (status == -1) {
      ++hung;
      ADD_FAILURE() << "victim " << k << " did not end; its call had run for "
                    << (now_ns() - shared->victims[k].call_started_ns.load()) / 1'000'000 << " ms";
      ::kill(pid, SIGKILL);
      wait_for(pid, 5000);
    }
    crashes += crashed(status) ? 1 : 0;
    EXPECT_TRUE(status == -1 || crashed(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "victim exit status " << status;
  }
  for (const VictimState& v : shared->victims) {
    const std::int64_t started = v.call_started_ns.load();
    if (started != 0 && now_ns() - started > longest_open_ns) longest_open_ns = now_ns() - started;
  }
  int tracing_after = 0;
  for (const VictimState& v : shared->victims) tracing_after += v.tracing_after.load() == 1 ? 1 : 0;
  int landed_after = 0;
  for (const VictimState& v : shared->victims) landed_after += v.landed_after.load() == 1 ? 1 : 0;
  // The follower waited out every removal of the lock set: still running.
  bool tool_ran_through = true;
  if (tool > 0) {
    siginfo_t info{};
    tool_ran_through =
        ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0;
  }
  int tool_status = 0;
  bool tool_ended = true;
  if (tool > 0) {
    ::kill(tool, SIGTERM);
    tool_status = wait_for(tool, 3000);
    tool_ended = tool_status != -1;
    if (!tool_ended) {
      ::kill(tool, SIGKILL);
      wait_for(tool, 5000);
    }
    crashes += crashed(tool_status) && WTERMSIG(tool_status) != SIGTERM ? 1 : 0;
  }
  // The drain held the lease to the end: still running, it ends on SIGTERM
  // and gives the lease back, so that the next drain runs.
  bool drain_ok = true;
  std::string drain_report;  // the drain's status and messages when it failed
  int lease_after = 0;
#if defined(QTR_TOOL_PATH)
  {
    int early = 0;
    const bool running = ::waitpid(drain, &early, WNOHANG) == 0;
    EXPECT_TRUE(running) << "the drain ended during the attack, status " << early;
    ::kill(drain, SIGTERM);
    const int ds = running ? wait_for(drain, 3000) : early;
    if (ds == -1) {
      ::kill(drain, SIGKILL);
      wait_for(drain, 5000);
    }
    crashes += crashed(ds) && WTERMSIG(ds) != SIGTERM ? 1 : 0;
    drain_ok = running && ds != -1 && WIFEXITED(ds) && WEXITSTATUS(ds) == 0;
    if (!drain_ok) {
      drain_report = "status " + std::to_string(ds) + ", its messages:\n";
      std::ifstream err(drain_dir + "/drained.log.err");
      drain_report.append(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    }
    lease_after = ::semctl(::semget(kLeaseKey, 0, 0), 0, GETVAL);
    // The attacker may have left the eyecatcher or the creation flag wrong,
    // which keeps a new drain waiting for a sound segment, and the victims'
    // undo values, unbalanced by its SETVAL, may have left the buffer lock
    // raised with nobody holding it: put them right.
    set_value(::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0), 0);
    xtr_hdr* h = xtr_get_hdr();
    std::memcpy(h->eyecatcher, "TRACE BUFFER\0\0\0\0", 16);
    poke<std::uint32_t>(reinterpret_cast<unsigned char*>(h), offsetof(xtr_hdr, initComplete), 1);
    const int next = wait_for(run_drain("after.log", true), 20000);
    EXPECT_TRUE(next != -1 && WIFEXITED(next) && WEXITSTATUS(next) == 0)
        << "a drain after the attack: status " << next;
    std::error_code ec;
    std::filesystem::remove_all(drain_dir, ec);
  }
#endif

  std::int64_t longest_call_ns = longest_open_ns;
  std::int64_t longest_bounded_ns = 0;
  std::uint64_t calls = 0;
  for (const VictimState& v : shared->victims) {
    std::fprintf(stderr,
                 "victim %td: %llu calls, longest %lld ms (trace calls and dumps %lld ms)\n",
                 &v - shared->victims, static_cast<unsigned long long>(v.calls.load()),
                 static_cast<long long>(v.longest_ns.load() / 1'000'000),
                 static_cast<long long>(v.longest_bounded_ns.load() / 1'000'000));
    calls += v.calls.load();
    if (v.longest_ns.load() > longest_call_ns) longest_call_ns = v.longest_ns.load();
    if (v.longest_bounded_ns.load() > longest_bounded_ns)
      longest_bounded_ns = v.longest_bounded_ns.load();
    EXPECT_EQ(v.started.load(), 1);
  }
  if (longest_bounded_ns > longest_call_ns) longest_call_ns = longest_bounded_ns;
  const CanaryState root = canary_state(root_canary);
  const CanaryState own = canary_state(shared->own_canary.load());
  const int foreign_ops = (root.value != kRootCanaryValue || root.otime != 0 ? 1 : 0) +
                          (own.value != kOwnCanaryValue || own.otime != 0 ? 1 : 0);

  figure("hostile_actions", shared->actions.load());
  figure("hostile_victim_calls", calls);
  figure("hostile_longest_call_ms", static_cast<unsigned long long>(longest_call_ns / 1'000'000));
  figure("hostile_longest_trace_call_ms",
         static_cast<unsigned long long>(longest_bounded_ns / 1'000'000));
  figure("hostile_longest_hold_ms",
         static_cast<unsigned long long>(shared->longest_hold_ns.load() / 1'000'000));
  figure("hostile_crashes", static_cast<unsigned long long>(crashes));
  figure("hostile_hung", static_cast<unsigned long long>(hung));
  figure("hostile_foreign_semaphore_sets_touched", static_cast<unsigned long long>(foreign_ops));
  figure("hostile_lease_actions", shared->lease_actions.load());
  figure("hostile_lease_taken_by_attacker", shared->lease_taken.load());
  figure("hostile_lease_reowned_or_removed", shared->lease_reowned.load());
  figure("hostile_challenger_drains", static_cast<unsigned long long>(challengers));
  figure("hostile_challenger_drains_that_ran", static_cast<unsigned long long>(challengers_ran));
  figure("hostile_victims_tracing_after", static_cast<unsigned long long>(tracing_after));
  figure("hostile_lock_set_removals", shared->set_removals.load());
  figure("hostile_identifier_writes_left", shared->id_writes.load());
  figure("hostile_victims_entry_landed_after", static_cast<unsigned long long>(landed_after));
  figure("hostile_latecomer_traced", static_cast<unsigned long long>(latecomer_traced ? 1 : 0));

  EXPECT_EQ(shared->actions.load(), static_cast<std::uint64_t>(actions));
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(hung, 0);
  EXPECT_LE(longest_bounded_ns / 1'000'000, kTimeoutMs + kSlackMs)
      << "a trace call or dump was blocked " << longest_bounded_ns / 1'000'000
      << " ms; lock time-out " << kTimeoutMs << " ms";
  EXPECT_LE(longest_call_ns / 1'000'000, kLongHoldMs + kSlackMs)
      << "a victim call was blocked " << longest_call_ns / 1'000'000 << " ms; lock time-out "
      << kTimeoutMs << " ms, longest hold " << shared->longest_hold_ns.load() / 1'000'000 << " ms";
  EXPECT_EQ(root.value, kRootCanaryValue);
  EXPECT_EQ(root.otime, 0) << "a semop reached root's 0600 canary set";
  EXPECT_EQ(own.value, kOwnCanaryValue);
  EXPECT_EQ(own.otime, 0) << "a semop reached the attacker's own canary set";
  EXPECT_TRUE(tool_ended) << "the tool did not end within 3 s of SIGTERM";
  EXPECT_EQ(tracing_after, kVictims) << "a victim stopped tracing";
  EXPECT_GT(shared->set_removals.load(), 1u);
  EXPECT_GT(shared->id_writes.load(), 0u);
  EXPECT_TRUE(latecomer_traced) << "a process that armed after the attack: status "
                                << latecomer_status;
  EXPECT_EQ(landed_after, kVictims) << "a victim's entry after the attack did not land";
  EXPECT_TRUE(tool_ran_through) << "the follower ended during the attack";
#if defined(QTR_TOOL_PATH)
  EXPECT_GT(shared->lease_actions.load(), 0u);
  EXPECT_EQ(shared->lease_taken.load(), 0u) << "the attacker took the lease from a live drain";
  EXPECT_EQ(shared->lease_reowned.load(), 0u) << "the attacker re-owned or removed root's lease";
  EXPECT_GT(challengers, 0);
  EXPECT_EQ(challengers_ran, 0);
  EXPECT_TRUE(drain_ok) << "the drain did not hold its lease to the end and stop on SIGTERM: "
                        << drain_report;
  EXPECT_EQ(lease_after, 0) << "the drain did not give the lease back";
#endif
}

}  // namespace
