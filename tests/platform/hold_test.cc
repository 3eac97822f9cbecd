// HoldTermination: a terminate signal sent while a guard lives waits until
// the guard ends, then arrives.
#ifndef _WIN32
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace {

volatile sig_atomic_t arrived = 0;
void onTerm(int) { arrived = 1; }

TEST(HoldTermination, TerminateWaitsForTheGuard) {
  struct sigaction sa {}, old {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
  arrived = 0;
  {
    platform::HoldTermination hold;
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(arrived, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGTERM));
  }
  EXPECT_EQ(arrived, 1);
  // The thread's mask is as before: the next one arrives at once.
  arrived = 0;
  raise(SIGTERM);
  EXPECT_EQ(arrived, 1);
  sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
#endif
