// Shared pieces of the unlock program's tests: a temporary folder, cheap
// containers, and a server on 127.0.0.1 driven through a real HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "unlock/connection.h"
#include "unlock/server.h"
#include "vault/content.h"
#include "vault/vault.h"

namespace unlocktest {

namespace fs = std::filesystem;

// Gives each test its own folder, container and running server. Make writes the container through
// MakeContainer; Start builds the server on its path, registers the routes and listens on a
// thread; Send and Unlock reach it through a new client per call. Tries and Contents go round the
// server and read the file itself, so tests can compare what was answered with what was stored. A
// second Start needs a Stop before it, because a thread that is still joinable must not be
// assigned over.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, std::string_view data) {
  // A bare file name has an empty parent path, for which there is no folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh folder, removed again at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("strovo-unlock-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns true only if it made the folder itself, so a name that is already
      // taken leads to another draw.
      if (fs::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline vault::CreateOptions Cheap() { return vault_test::smallOpts(); }

inline vault::Entry AddTo(vault::Vault& v, const std::string& name, const std::string& data) {
  vault_test::StringSource src(data);
  auto e = v.Add(name, src);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
  // On failure the test is marked as failed but goes on with an empty entry.
  return e.ok() ? *e : vault::Entry{};
}

// Makes a container with the given files; gives the recovery key and the
// entries added.
struct Made {
  std::string recovery;
  std::vector<vault::Entry> entries;
};
inline Made MakeContainer(const fs::path& path, const std::string& password,
                          const std::vector<std::pair<std::string, std::string>>& files = {},
                          vault::CreateOptions opts = Cheap()) {
  Made m;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // An earlier container at this path is removed, so calling Make again starts with a new key and
  // no failed attempts. A missing file is no error here.
  fs::remove(path, ec);
  auto c = vault::Create(path, password, opts);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  // Without a result there is nothing to dereference; the caller gets an empty recovery key and no
  // entries.
  if (!c.ok()) return m;
  m.recovery = c->recoveryKey.str();
  for (const auto& [name, data] : files) m.entries.push_back(AddTo(*c->vault, name, data));
  EXPECT_TRUE(c->vault->Close().ok());
  return m;
}

// name -> content of the live entries, read with the engine from a copy of
// the file as it is now (the server under test may hold the container).
inline std::vector<std::pair<std::string, std::string>> Contents(const fs::path& path, const std::string& pw) {
  std::vector<std::pair<std::string, std::string>> out;
  fs::path copy = path;
  // Appends to the file name, so stick.strovo is copied to stick.strovo.kopie beside it.
  copy += ".kopie";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  auto v = vault::Open(copy, pw, false);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  if (!v.ok()) return out;
  for (const auto& e : (*v)->List()) {
    auto r = (*v)->Reader(e.ID);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) continue;
    std::string data;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      auto n = r->stream->Read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok());
      // A read of 0 bytes marks the end. After an error the entry is still returned, with the data
      // read so far.
      if (!n.ok() || *n == 0) break;
      data.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    out.emplace_back(e.Name, data);
  }
  (void)(*v)->Close();
  fs::remove(copy);
  return out;
}

// Contains letters in lower case, so the upper-cased form is a different token. Token cases cut or
// extend it, so its length matters too.
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kPassword = "Sonnen blume 7";

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because the test moves it while server and watcher threads read it through now().
  std::atomic<long long> ms{1'000'000};
  unlock::Clock::time_point now() const {
    return unlock::Clock::time_point(std::chrono::milliseconds(ms.load()));
  }
};

// Runs the idle watcher; the end signal is raised and the thread joined on
// every way out of the test.
class Watcher {
 public:
  explicit Watcher(unlock::Server& s) : s_(s), t_([&s] { s.WatchIdle(); }) {}
  ~Watcher() {
    // Raised before the join: the watcher may never see an idle server, and the join would then
    // wait forever.
    s_.Done().Raise();
    t_.join();
  }

 private:
  unlock::Server& s_;
  std::thread t_;
};

// One server on 127.0.0.1 for the test's container.
class ServerTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT, so the serving thread is joined before the members are
  // destroyed.
  void TearDown() override { Stop(); }

  fs::path Container() const { return dir_.path() / ".trelk" / "stick.strovo"; }

  Made Make(const std::vector<std::pair<std::string, std::string>>& files = {}, vault::CreateOptions o = Cheap()) {
    return MakeContainer(Container(), kPassword, files, o);
  }

  void Start(unlock::Durations d = {}, bool fakeClock = true, fs::path path = {}) {
    if (path.empty()) path = Container();
    std::function<unlock::Clock::time_point()> now = unlock::Clock::now;
    // The lambda reads clock_ through the fixture, so moving clock_ takes effect in a server that
    // is already running.
    if (fakeClock) now = [this] { return clock_.now(); };
    srv_ = std::make_unique<unlock::Server>(path, kToken, d, now);
    http_ = std::make_unique<unlock::HttpServer>(limits_);
    srv_->Register(*http_);
    // The system picks a free port, so parallel test runs do not collide. Binding before the
    // thread starts means port_ is known and clients can connect as soon as Start returns.
    port_ = http_->bind_to_any_port("127.0.0.1");
    // On failure this leaves Start without a serving thread, which is why Stop asks whether the
    // thread is joinable.
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { http_->listen_after_bind(); });
  }

  void Stop() {
    // With no server present Stop does nothing, so a test may call it before Start and TearDown
    // may call it again. The order matters: the listener is stopped and joined first, so no
    // handler is running when srv_ is freed.
    if (http_) {
      http_->stop();
      if (serving_.joinable()) serving_.join();
    }
    srv_.reset();
    http_.reset();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }

  static httplib::Headers Tok(const std::string& t = kToken) { return {{"X-TK-Token", t}}; }

  // One request with any method; body empty unless given.
  httplib::Result Send(const std::string& method, const std::string& path, httplib::Headers h = Tok(),
                       const std::string& body = "", const std::string& type = "application/json") {
    auto c = Client();
    if (method == "GET") return c.Get(path.c_str(), h);
    if (method == "HEAD") return c.Head(path.c_str(), h);
    if (method == "OPTIONS") return c.Options(path.c_str(), h);
    if (method == "PUT") return c.Put(path.c_str(), h, body, type.c_str());
    if (method == "PATCH") return c.Patch(path.c_str(), h, body, type.c_str());
    if (method == "DELETE") return c.Delete(path.c_str(), h, body, type.c_str());
    // Any method not named above is sent as POST. The GET, HEAD and OPTIONS branches drop the
    // body.
    return c.Post(path.c_str(), h, body, type.c_str());
  }

  httplib::Result Unlock(const std::string& secret = kPassword) {
    // The secret is pasted in without escaping, so one with quotes or backslashes needs a
    // hand-written body and Send.
    return Send("POST", "/api/unlock", Tok(), "{\"secret\":\"" + secret + "\"}");
  }

  // Looks at Container() even if Start was given another path.
  std::uint32_t Tries() const { return vault::Peek(Container()).failCount; }

  // Declared first and so destroyed last: the folder is removed only after the server objects are
  // gone.
  TempDir dir_;
  FakeClock clock_;
  unlock::HttpLimits limits_;  // set before Start
  std::unique_ptr<unlock::Server> srv_;
  std::unique_ptr<httplib::Server> http_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace unlocktest
