// Runs formatapp in this test's private IPC namespace: every message it
// traced with an everyday printf format must read back as expected, and the
// program must not have crashed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "program.hpp"

namespace {

TEST(FormatApp, EverydayFormatsTakeTheirOwnArguments) {
  int fd = -1;
  const pid_t pid =
      qtr_test::start_program({FORMATAPP_PATH}, qtr_test::environment_without({}, {}), fd);
  ASSERT_GE(pid, 0);
  const std::string output = qtr_test::read_all(fd);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "formatapp ended by signal " << WTERMSIG(status) << "\n"
                                 << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output, "ok 16\n");
}

}  // namespace
