// Another process that holds the buffer lock: a child of spawn() that takes
// it with xtr_lock_buf, says so through a pipe, and holds it until told to
// let go through another pipe (or until it is killed).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.hpp"
#include "quavtrac.h"

namespace qtr_test {

struct LockHolder {
  int to[2] = {-1, -1};
  int from[2] = {-1, -1};
  pid_t pid = -1;

  // Returns once the child holds the lock.  After release() the child ends
  // with 0, or with 4 when its xtr_unlock_buf failed (wait_child).
  void start() {
    ASSERT_EQ(::pipe(to), 0);
    ASSERT_EQ(::pipe(from), 0);
    pid = spawn([this] {
      char c = xtr_lock_buf() == 0 ? 'L' : 'E';
      (void)!::write(from[1], &c, 1);
      (void)!::read(to[0], &c, 1);
      if (xtr_unlock_buf() != 0) ::_exit(4);
    });
    char c = 0;
    ASSERT_EQ(::read(from[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
  }
  void release() { ASSERT_EQ(::write(to[1], "g", 1), 1); }
};

}  // namespace qtr_test
