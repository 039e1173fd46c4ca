// Writers killed with SIGKILL at random moments: tracing writers (often inside
// an append), readers that fetch and clear a component buffer, and holders
// that take xtr_lock_buf and spin until they die.  After every round the lock
// is free (the system undid the holder's SEM_UNDO adjustment), every ring of
// the region walks cleanly with no malformed entry, and the next lock is
// taken at once.
//
//   QTR_STRESS_KILLS: how many lock holders are killed (the default is short
//   for CI); every round also kills the tracing writers and a reader.
//   QTR_STRESS_SEED: the seed of the kill moments.
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "quavtrac.h"
#include "records.hpp"

namespace {
using namespace qtr_stress;

struct Board {
  std::atomic<int> holding{0};  // the current holder has the lock
  std::atomic<int> tracing{0};  // writer threads that have traced at least once
};

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

// Traces records for ever, on two threads, to all three shared rings.
[[noreturn]] void tracing_writer(Board* board) {
  auto body = [board] {
    board->tracing.fetch_add(1);
    for (unsigned s = 0;; ++s) {
      if (s % 11 == 4)
        dump_record(98 + static_cast<int>(s % 2), s);
      else
        trace_record(98 + static_cast<int>(s % 2), s);
    }
  };
  std::thread second(body);
  body();
  second.join();
  std::abort();
}

// Fetches and clears component buffer 98 for ever.
[[noreturn]] void clearing_reader() {
  std::vector<char> buf(0x10000);
  for (;;) {
    std::uint32_t status = 0;
    (void)xtr_fetch_pid_tid_clr(buf.data(), static_cast<std::uint32_t>(buf.size()), 0, 0, 98,
                                &status);
    std::uint32_t lines = 0;
    (void)xtr_fetch(buf.data(), 1, static_cast<std::uint32_t>(buf.size()), &lines, &status);
  }
}

// Takes the lock, says so, and spins holding it until killed.
[[noreturn]] void lock_holder(Board* board) {
  if (xtr_lock_buf() != 0) ::_exit(3);
  board->holding.store(1);
  for (std::atomic<unsigned long> spin{0};; spin.fetch_add(1, std::memory_order_relaxed)) {
  }
}

void kill_and_reap(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(qtr_test::wait_child(pid, 30), 128 + SIGKILL) << "pid " << pid;
}

void expect_sound_rings(xtr_hdr* h, std::size_t& malformed, std::size_t& records, long round) {
  struct Named {
    const char* name;
    RingBytes ring;
  };
  for (const Named& r : {Named{"main", main_ring(h)}, Named{"98", component_ring(h, 98)},
                         Named{"99", component_ring(h, 99)}}) {
    Checker checker;
    EXPECT_EQ(walk(r.ring, checker), "") << r.name << " ring, round " << round;
    EXPECT_TRUE(checker.clean()) << r.name << " ring, round " << round << "\n"
                                 << checker.problems();
    malformed += checker.malformed();
    records += checker.records();
  }
}

TEST(KillTrials, KilledWritersReadersAndHoldersLeaveTheLockFreeAndRingsSound) {
  const long kills = env_long("QTR_STRESS_KILLS", 150);
  const auto seed = static_cast<std::uint32_t>(env_long("QTR_STRESS_SEED", 20261222));
  std::mt19937 rng(seed);
  std::uint32_t lines = 0, status = 0;
  char none[1];
  ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);
  xtr_hdr* const h = xtr_get_hdr();
  ASSERT_NE(h, nullptr);
  Board* board = shared_block<Board>();

  std::size_t malformed = 0, records = 0;
  long holder_kills = 0, writer_kills = 0, reader_kills = 0;
  for (long round = 0; round < kills && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    board->holding.store(0);
    board->tracing.store(0);
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w)
      writers.push_back(qtr_test::spawn([board] { tracing_writer(board); }));
    const pid_t reader = qtr_test::spawn([] { clearing_reader(); });
    while (board->tracing.load() < 4) sleep_us(100);

    // A writer killed while the others trace: often inside an append.
    sleep_us(std::uniform_int_distribution<long>(0, 3000)(rng));
    kill_and_reap(writers[0]);
    ++writer_kills;

    // A holder killed while it has the lock, the others waiting for it.
    const pid_t holder = qtr_test::spawn([board] { lock_holder(board); });
    while (board->holding.load() == 0) sleep_us(50);
    EXPECT_EQ(lock_value(h), 1);
    sleep_us(std::uniform_int_distribution<long>(0, 2000)(rng));
    kill_and_reap(holder);
    ++holder_kills;

    // The last writer and the reader, at random moments after the holder.
    sleep_us(std::uniform_int_distribution<long>(0, 3000)(rng));
    kill_and_reap(writers[1]);
    ++writer_kills;
    kill_and_reap(reader);
    ++reader_kills;

    EXPECT_EQ(lock_value(h), 0) << "the lock of a killed process stayed held";
    ASSERT_EQ(xtr_lock_buf(), 0);
    expect_sound_rings(h, malformed, records, round);
    ASSERT_EQ(xtr_unlock_buf(), 0);
  }

  // The survivor traces and fetches as before.
  trace_record(99, 1);
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 4096);
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status), 0);
  Checker own;
  EXPECT_EQ(check_fetched(buf.data(), buf.size(), own), "");
  EXPECT_EQ(own.records(), 1u);
  EXPECT_TRUE(own.clean());
  EXPECT_GT(records, 0u);

  figure("holder_kills", static_cast<unsigned long long>(holder_kills));
  figure("kills", static_cast<unsigned long long>(holder_kills + writer_kills + reader_kills));
  figure("malformed", malformed);
}

}  // namespace
