// OnTerminationRequest: a terminate signal, on whichever thread the system
// would deliver it, becomes one call of the function; later ones are taken
// without effect; one ignored from the start stays ignored. Each case runs
// in a child process of its own (the facility changes the process for
// good).
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> calls{0};

// Runs in the child: a worker thread started after the facility, signals
// sent to the process, then the number of calls as the exit status.
[[noreturn]] void Child(std::vector<int> signals, bool ignoreHangUp) {
  if (ignoreHangUp) signal(SIGHUP, SIG_IGN);
  platform::OnTerminationRequest([] { calls.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  for (int sig : signals) {
    kill(getpid(), sig);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  worker.join();
  _exit(10 + calls.load());
}

TEST(OnTerminationRequestDeathTest, Cases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool ignoreHangUp;
    int calls;
  };
  const Case cases[] = {
      {"terminate", {SIGTERM}, false, 1},
      {"interrupt", {SIGINT}, false, 1},
      {"hang-up", {SIGHUP}, false, 1},
      {"quit", {SIGQUIT}, false, 1},
      {"several: one call, the rest taken", {SIGTERM, SIGINT, SIGTERM, SIGHUP}, false, 1},
      {"hang-up ignored from the start", {SIGHUP}, true, 0},
      {"ignored hang-up, then terminate", {SIGHUP, SIGTERM}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(Child(c.signals, c.ignoreHangUp), testing::ExitedWithCode(10 + c.calls), "");
  }
}

}  // namespace
#endif
