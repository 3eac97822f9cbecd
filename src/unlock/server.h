// The state of one run of strovo-unlock and its HTTP routes: the access
// guard, the unlock state, the container routes, sealing and the idle
// watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "unlock/http.h"
#include "vault/vault.h"

namespace unlock {

using Clock = std::chrono::steady_clock;

// The run's timings. The program uses these defaults; tests shorten them.
struct Durations {
  std::chrono::milliseconds idleLimit = std::chrono::minutes(15);
  std::chrono::milliseconds tick = std::chrono::seconds(30);
  std::chrono::milliseconds sealDelay = std::chrono::milliseconds(200);
  // How long a transfer may wait for its client (a paused download, a
  // virus scanner holding the file, a slow target disk) before the
  // connection is given up.
  std::chrono::milliseconds transferPause = std::chrono::minutes(5);
};

// A lock that is handed on in the order it was asked for, so that the
// transfers that take it piece by piece all keep moving: none of them can
// take it again and again while another waits.
class CAPABILITY("mutex") FairMutex {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
};

// Holds a FairMutex for a scope, so that the checker knows it is held.
using FairLock = strovo::ScopedLock<FairMutex>;

// A one-shot signal: once raised it stays raised; raising it again, also
// from several threads at once, changes nothing.
class EndSignal {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // Waits at most d; true when raised.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Percent-encoding of a download's file name: ASCII letters, digits, "-",
// "." and "_" stay, every other byte becomes "%XX".
std::string UrlEscape(std::string_view name);

// The token for the page address: 32 random bytes as 64 lower-case hex
// digits.
strovo::Result<std::string> NewToken();

// A task queue for the HTTP server that gives every connection a thread of
// its own, so that long transfers never hold up other requests.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;  // waits until every connection has ended

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

class Server {
 public:
  Server(std::filesystem::path path, std::string token, Durations d = {},
         std::function<Clock::time_point()> now = Clock::now);
  ~Server();  // waits for pending seal tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up only (no other thread runs yet): the container unlocked from
  // standard input.
  void SetVault(std::unique_ptr<vault::Vault> v);
  // Start-up only: the container file, claimed for this run (vault::Claim),
  // so that no other program writes it while this one serves. Unlock
  // attempts then open through it.
  void SetClaim(platform::File claimed);

  // One unlock attempt with secret (as the unlock route makes it); success
  // when the container is open afterwards.
  strovo::Status Unlock(std::string_view secret);

  // Sets up http: the routing, one thread per connection, the 10-second
  // limit per read of a body; the Host check and the answers that close
  // their connection take effect when http is an HttpServer.
  void Register(httplib::Server& http);

  // Routes one request. body is the request body's reader, or null for
  // methods that carry none.
  void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body);

  // The idle watcher: ticks until it finds the run idle (then raises the end
  // signal) or the end signal is raised elsewhere.
  void WatchIdle();
  // One tick of the watcher: whether the run is idle now.
  bool Idle();

  // Closes the open container once no container operation runs; the
  // transfers under way stop at their next piece.
  void Shutdown();

  EndSignal& Done() { return done_; }

 private:
  using Request = httplib::Request;
  using Response = httplib::Response;

  // Runs h when the request passes; false when it was refused.
  bool guard(const Request& req, Response& res, const httplib::ContentReader* body,
             void (Server::*h)(const Request&, Response&, const httplib::ContentReader*));
  vault::Vault* locked(Response& res);
  strovo::Status unlockLocked(std::string_view secret) REQUIRES(mu_);

  void handleUI(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleInfo(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleLogo(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleUnlock(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleFiles(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleDownload(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleUpload(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleDelete(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleLock(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleViewLink(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleView(const Request& req, Response& res, const httplib::ContentReader* body);
  void handleCompact(const Request& req, Response& res, const httplib::ContentReader* body);

  const std::filesystem::path path_;
  const std::string token_;
  const Durations d_;
  const std::function<Clock::time_point()> now_;

  // Guards v_, lastSeen_ and claim_ only.
  strovo::Mutex mu_;
  // The pointer under mu_; the container's operations under opMu_.
  std::unique_ptr<vault::Vault> v_ GUARDED_BY(mu_) PT_GUARDED_BY(opMu_);
  Clock::time_point lastSeen_ GUARDED_BY(mu_);
  platform::File claim_ GUARDED_BY(mu_);  // until an unlock hands it to v_
  // Activity after a request passed the guard: the end of each guarded
  // request and every piece a transfer moves. Kept apart from lastSeen_ so
  // that a transfer never waits for mu_ (an unlock attempt holds it for
  // seconds); the idle clock runs from the later of the two.
  std::atomic<Clock::rep> lastMoved_;
  void moved();

  // Held for every single operation on the open container (a list, one
  // chunk of a download, one piece of an upload, one step of a compaction)
  // and by Shutdown, so that they never overlap but interleave: transfers
  // run side by side, and a client that stalls holds nothing. Shutdown
  // takes mu_ briefly while holding it; nothing takes it while holding mu_.
  FairMutex opMu_;
  // Held by an upload for each file it stores: the container takes one new
  // file at a time, so a second upload waits for the first one's file.
  std::mutex addMu_;
  std::atomic<bool> closing_{false};

  // The compaction under way, for the info route.
  std::atomic<bool> compacting_{false};
  std::atomic<std::int64_t> compactCopied_{0}, compactPlanned_{0};

  EndSignal done_;

  // View tickets: a random key per viewed entry, in the order given. The
  // view address carries the ticket instead of the access token, so that a
  // viewed file's tab never learns the token.
  strovo::Mutex viewMu_;
  std::map<std::string, std::string> views_ GUARDED_BY(viewMu_);  // ticket -> entry ID
  std::deque<std::string> viewOrder_ GUARDED_BY(viewMu_);

  strovo::Mutex sealMu_;
  std::vector<std::thread> sealTasks_ GUARDED_BY(sealMu_);
};

}  // namespace unlock
