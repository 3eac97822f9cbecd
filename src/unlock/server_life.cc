// The run's life cycle: the connection threads, the end signal, sealing,
// the idle watcher and the shutdown.
#include "common/coding.h"
#include "unlock/server.h"

#include <algorithm>

#include "platform/crypto.h"
#include "unlock/server_internal.h"
#include "vault/format.h"

namespace unlock {

// The flag is set under m_, so a waiter that has just tested it and is about to sleep cannot miss
// the wake-up. Once raised it stays raised: later waits return at once.
void EndSignal::Raise() {
  {
    std::lock_guard<std::mutex> lk(m_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool EndSignal::Raised() const {
  std::lock_guard<std::mutex> lk(m_);
  return raised_;
}

void EndSignal::Wait() const {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return raised_; });
}

// True once the signal is raised, false when d passes first.
bool EndSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, d, [&] { return raised_; });
}

std::string UrlEscape(std::string_view name) { return PercentEscape(name, "-._"); }

strovo::Result<std::string> NewToken() {
  std::uint8_t raw[32];
  if (auto st = platform::RandomFill(raw, sizeof raw); !st) return st.error();
  std::string t = coding::HexEncode(strovo::ByteView(raw, sizeof raw));
  platform::SecureWipe(raw, sizeof raw);
  return t;
}

// Served in order of arrival: with serving_ at 7, the caller holding ticket 7 runs, and 8 waits
// until unlock raises serving_.
void FairMutex::lock() {
  std::unique_lock<std::mutex> lk(m_);
  const std::uint64_t ticket = next_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard<std::mutex> lk(m_);
    ++serving_;
  }
  // Each waiter waits for a different ticket, so waking just one could wake the wrong one and
  // leave all asleep.
  cv_.notify_all();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(m_);
    // Counted before the thread starts, so that shutdown cannot see zero in between.
    ++active_;
  }
  auto run = [this](std::function<void()> f) {
    f();
    f = nullptr;  // the connection's state goes before the count drops
    std::lock_guard<std::mutex> lk(m_);
    --active_;
    cv_.notify_all();
  };
  try {
    std::thread(run, std::move(fn)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve this connection on the accepting thread
    // rather than drop it.
    run(std::move(fn));
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

void Server::moved() { lastMoved_.store(now_().time_since_epoch().count(), std::memory_order_relaxed); }

Server::~Server() {
  std::vector<std::thread> tasks;
  {
    strovo::MutexLock lk(sealMu_);
    // Joined outside the lock, since a task may still be sleeping out sealDelay.
    tasks.swap(sealTasks_);
  }
  for (auto& t : tasks) t.join();
}

void Server::SetVault(std::unique_ptr<vault::Vault> v) {
  strovo::MutexLock lk(mu_);
  v_ = std::move(v);
}

void Server::handleLock(const Request&, Response& res, const ContentReader*) {
  WriteJSON(res, 200, OkJSON());
  strovo::MutexLock lk(sealMu_);
  // The delay runs on its own thread so that the handler returns and its answer can go out before
  // the end is signalled.
  sealTasks_.emplace_back([this] {
    std::this_thread::sleep_for(d_.sealDelay);
    done_.Raise();
  });
}

bool Server::Idle() {
  strovo::MutexLock lk(mu_);
  Clock::time_point moved{Clock::duration(lastMoved_.load(std::memory_order_relaxed))};
  // The later stamp counts, so a long transfer keeps the vault open; without a vault the server is
  // never idle.
  return v_ && now_() - std::max(lastSeen_, moved) > d_.idleLimit;
}

void Server::WatchIdle() {
  for (;;) {
    if (done_.WaitFor(d_.tick)) return;
    if (Idle()) {
      done_.Raise();
      return;
    }
  }
}

void Server::Shutdown() {
  // Set before queueing for opMu_: operations ahead in the queue see it and give up, as does a
  // compaction at its next step.
  closing_.store(true);
  FairLock op(opMu_);
  strovo::MutexLock lk(mu_);
  if (v_) (void)v_->Close();
}

}  // namespace unlock
