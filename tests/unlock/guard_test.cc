// The access guard, the unlock route, sealing and the idle watcher.
#include <nlohmann/json.hpp>

#include <set>

#include "helpers.h"

namespace unlocktest {
namespace {

using namespace std::chrono_literals;
using unlock::Clock;

// Runs the server over HTTP and checks which requests get through, what an unlock attempt costs,
// and when the run ends. Most tests write a container with Make, serve it with Start, and then
// compare three views: the HTTP answer, the failure count in the container file, and the state the
// server object reports. Tests that build several containers call Stop first, since a container
// may only be replaced once nothing serves it. Time-dependent tests move clock_ by hand, apart
// from the last one, which waits on the real clock.
class GuardTest : public ServerTest {};

TEST_F(GuardTest, TokenAndOriginRules) {
  // Exactly one file goes in, so a request that passes can be recognised by a listing of size 1.
  Make({{"a.txt", "A"}});
  Start();
  // The container is opened first, so a refusal in the table comes from the token or origin and
  // not from a sealed container.
  ASSERT_EQ(Unlock()->status, 200);
  std::string upper = kToken;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string query;
    int status;
    const char* refusal;  // plain-text body of a refusal
  };
  // The rows also fix the order of the checks: a foreign origin without a token gives 401, so the
  // token is judged before the origin. A non-empty header decides alone, while an empty one falls
  // back to the query. For origins, ports 1 and 65535 both pass whatever port_ is, but scheme and
  // host must match exactly and a port must be present.
  const Case cases[] = {
      {"header", {{"X-TK-Token", kToken}}, "", 200, nullptr},
      {"query", {}, "?t=" + kToken, 200, nullptr},
      {"neither", {}, "", 401, "unauthorized"},
      {"header wins over query", {{"X-TK-Token", "ff" + kToken.substr(2)}}, "?t=" + kToken, 401, "unauthorized"},
      {"right header, wrong query", {{"X-TK-Token", kToken}}, "?t=00", 200, nullptr},
      {"empty header, good query", {{"X-TK-Token", ""}}, "?t=" + kToken, 200, nullptr},
      {"first query value counts", {}, "?t=" + kToken + "&t=00", 200, nullptr},
      {"upper-case token", {{"X-TK-Token", upper}}, "", 401, "unauthorized"},
      {"one digit short", {{"X-TK-Token", kToken.substr(1)}}, "", 401, "unauthorized"},
      {"one digit more", {{"X-TK-Token", kToken + "0"}}, "", 401, "unauthorized"},
      {"origin with port", {{"X-TK-Token", kToken}, {"Origin", "http://127.0.0.1:1"}}, "", 200, nullptr},
      {"origin other port", {{"X-TK-Token", kToken}, {"Origin", "http://127.0.0.1:65535"}}, "", 200, nullptr},
      {"origin localhost", {{"X-TK-Token", kToken}, {"Origin", "http://localhost:" + std::to_string(port_)}}, "", 403,
       "bad origin"},
      {"origin without port", {{"X-TK-Token", kToken}, {"Origin", "http://127.0.0.1"}}, "", 403, "bad origin"},
      {"origin https", {{"X-TK-Token", kToken}, {"Origin", "https://127.0.0.1:1"}}, "", 403, "bad origin"},
      {"origin null", {{"X-TK-Token", kToken}, {"Origin", "null"}}, "", 403, "bad origin"},
      {"origin but no token", {{"Origin", "http://evil.example"}}, "", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client().Get(("/api/files" + c.query).c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.refusal) {
      EXPECT_EQ(r->body, std::string(c.refusal) + "\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r->body).size(), 1u);
    }
  }
}

TEST_F(GuardTest, RefusedRequestChangesNothingAndIsNoActivity) {
  Make();
  // No Watcher runs here, so nothing ends the run by itself; the test asks Idle() directly.
  Start({.idleLimit = 15min, .tick = 30s});
  // A refused unlock is no attempt.
  auto r = Send("POST", "/api/unlock", Tok("00"), "{\"secret\":\"falsch\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Tries(), 0u);
  // Token and password are both right, so only the origin can cause the refusal. The info request
  // below then shows that the container stayed sealed.
  r = Send("POST", "/api/unlock", {{"X-TK-Token", kToken}, {"Origin", "http://localhost:1"}},
           "{\"secret\":\"" + kPassword + "\"}");
  EXPECT_EQ(r->status, 403);
  auto info = nlohmann::json::parse(Send("GET", "/api/info", {})->body);
  EXPECT_EQ(info["unlocked"], false);

  ASSERT_EQ(Unlock()->status, 200);  // stamps the start
  clock_.ms += 10 * 60 * 1000;
  // Refused requests later on do not move the stamp...
  EXPECT_EQ(Send("GET", "/api/files", Tok("x"))->status, 401);
  EXPECT_EQ(Send("GET", "/api/files", {{"X-TK-Token", kToken}, {"Origin", "http://localhost"}})->status, 403);
  // ...nor do the open routes.
  EXPECT_EQ(Send("GET", "/api/info", {})->status, 200);
  EXPECT_EQ(Send("GET", "/", {})->status, 200);
  // Now 600000 + 300001 = 900001 ms have passed since the unlock, 1 ms over the limit of 900000.
  // Had one of the requests in between moved the stamp, the gap would be only 300001 ms and Idle()
  // would be false.
  clock_.ms += 5 * 60 * 1000 + 1;
  EXPECT_TRUE(srv_->Idle());
  // A passing request does.
  EXPECT_EQ(Send("GET", "/api/files")->status, 200);
  // The clock has not moved since the passing request, so the gap is back to 0.
  EXPECT_FALSE(srv_->Idle());
}

TEST_F(GuardTest, UnlockAttempts) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty for success
    std::uint32_t tries;
  };
  const Case cases[] = {
      {"wrong secret", "{\"secret\":\"falsch\"}", 401, "Passwort stimmt nicht.", 1},
      {"empty body", "", 401, "Passwort stimmt nicht.", 1},
      {"not JSON", "secret=" + kPassword, 401, "Passwort stimmt nicht.", 1},
      {"not a text", "{\"secret\":42}", 401, "Passwort stimmt nicht.", 1},
      {"member in capitals", "{\"SECRET\":\"" + kPassword + "\"}", 200, "", 0},
      {"mixed case, other members", "{\"x\":1,\"Secret\":\"" + kPassword + "\"}", 200, "", 0},
      {"recovery key, lower case, no hyphens, blanks", "{\"secret\":\"  $RECOVERY \"}", 200, "", 0},
      {"escapes in the text", "{\"secret\":\"Sonnen\\u0020blume\\t7\"}", 401, "Passwort stimmt nicht.", 1},
      {"escaped blank", "{\"secret\":\"Sonnen\\u0020blume 7\"}", 200, "", 0},
      {"the last one given counts", "{\"secret\":\"falsch\",\"Secret\":\"" + kPassword + "\"}", 200, "", 0},
      {"the last one given counts, wrong", "{\"Secret\":\"" + kPassword + "\",\"secret\":\"falsch\"}", 401,
       "Passwort stimmt nicht.", 1},
      {"a later non-text empties it", "{\"secret\":\"" + kPassword + "\",\"secret\":null}", 401,
       "Passwort stimmt nicht.", 1},
      {"member of a nested object", "{\"x\":{\"secret\":\"" + kPassword + "\"}}", 401, "Passwort stimmt nicht.", 1},
      {"object in an array", "[{\"secret\":\"" + kPassword + "\"}]", 401, "Passwort stimmt nicht.", 1},
      {"after a nested object", "{\"secret\":{\"a\":[1,\"b\"]},\"y\":\"" + kPassword + "\"}", 401,
       "Passwort stimmt nicht.", 1},
      {"text after the object", "{\"secret\":\"" + kPassword + "\"} x", 401, "Passwort stimmt nicht.", 1},
      {"cut off", "{\"secret\":\"" + kPassword + "\"", 401, "Passwort stimmt nicht.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure count lives in the container file, so each case needs a new container to start
    // from 0. On the first pass nothing is running and Stop does nothing.
    Stop();
    const Made m = Make();
    std::string body = c.body;
    // The recovery key exists only once Make has run, so the table holds a 9-character placeholder
    // that is swapped here. The blanks around it stay in the body.
    if (auto at = body.find("$RECOVERY"); at != std::string::npos) {
      std::string k;
      for (char ch : m.recovery)
        if (ch != '-') k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      body.replace(at, 9, k);
    }
    Start();
    auto r = Send("POST", "/api/unlock", Tok(), body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    if (c.error.empty()) {
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json({{"error", c.error}}));
    }
    // Read from the file while the server is still running, so the count must already be written
    // when the answer arrives.
    EXPECT_EQ(Tries(), c.tries);
    auto info = nlohmann::json::parse(Send("GET", "/api/info", {})->body);
    EXPECT_EQ(info["unlocked"], c.error.empty());
  }
}

TEST_F(GuardTest, UnlockWhileOpenMakesNoAttempt) {
  Make();
  Start();
  ASSERT_EQ(Unlock()->status, 200);
  // Once the container is open the secret is not checked: even a wrong one gets the success answer
  // and leaves the count at 0.
  auto r = Unlock("falsch");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_EQ(Tries(), 0u);
}

TEST_F(GuardTest, ErrorsOfOpenInTheUsersWords) {
  // A file that is no container, and one that does not exist.
  WriteFile(dir_.path() / "kein.strovo", std::string(8192, 'x'));
  // The explicit path replaces Container(), and Make is not called, so no valid container is
  // involved.
  Start({}, true, dir_.path() / "kein.strovo");
  auto r = Unlock();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"], "Diese Datei ist kein Trelk-Vault-Container.");
  Stop();
  Start({}, true, dir_.path() / "fehlt.strovo");
  r = Unlock();
  EXPECT_EQ(r->status, 401);
  std::string msg = nlohmann::json::parse(r->body)["error"];
  EXPECT_FALSE(msg.empty());
  // A missing file must not look like a mistyped password, although both answer with 401.
  EXPECT_NE(msg, "Passwort stimmt nicht.");
  auto info = nlohmann::json::parse(Send("GET", "/api/info", {})->body);
  // The info route still answers when there is no file to read, with an empty uuid and zeros.
  EXPECT_EQ(info["uuid"], "");
  EXPECT_EQ(info["tries"], 0);
  EXPECT_EQ(info["max"], 0);
}

TEST_F(GuardTest, ParallelWrongAttemptsCountEach) {
  auto o = Cheap();
  // The limit lies well above the 50 attempts, so the lock cannot set in and hide a miscount.
  o.FailMax = 100;
  Make({}, o);
  Start();
  constexpr int kN = 50;
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kN; ++i) {
    // The lambda borrows locals by reference, which holds because all threads are joined before
    // the function ends. Unlock builds its own client, so the threads share no connection.
    ts.emplace_back([&] {
      auto r = Unlock("falsch");
      if (r && r->status == 401) ++wrong;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), kN);
  // If two attempts read the same old count and both wrote it back plus one, the total would fall
  // below 50.
  EXPECT_EQ(Tries(), static_cast<std::uint32_t>(kN));
}

TEST_F(GuardTest, LimitClearsTheSlotsOnce) {
  auto o = Cheap();
  // With a limit of 3 and 6 threads, three attempts are counted and get the ordinary message; the
  // other three find the container locked and add nothing.
  o.FailMax = 3;
  Make({}, o);
  Start();
  constexpr int kN = 6;
  std::vector<std::thread> ts;
  std::mutex m;
  // Which thread gets which message is open, so the messages are only counted, not compared in
  // order.
  std::multiset<std::string> errors;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      auto r = Unlock("falsch");
      // A failing ASSERT leaves only this lambda. The thread then adds no message, and the counts
      // below no longer come to 3 and 3.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      std::lock_guard<std::mutex> lk(m);
      errors.insert(nlohmann::json::parse(r->body)["error"].get<std::string>());
    });
  }
  for (auto& t : ts) t.join();
  const std::string locked =
      "Stick gesperrt: zu viele Fehlversuche. Nur noch über die Trelk-Vault-Verwaltung wiederherstellbar.";
  EXPECT_EQ(errors.count("Passwort stimmt nicht."), 3u);
  EXPECT_EQ(errors.count(locked), 3u);
  EXPECT_EQ(Tries(), 3u);
  // The right password no longer opens it.
  auto r = Unlock();
  // The lock is checked against the right password too, and the answer is the locked message
  // rather than the one for a wrong password.
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"], locked);
}

TEST_F(GuardTest, SealInBothStatesAndTwice) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "sealed");
    Stop();
    Make();
    Start({.sealDelay = 200ms});
    if (open) {
      ASSERT_EQ(Unlock()->status, 200);
    }
    // Taken before the first request, so the time measured below can only be longer than the
    // server's own delay, never shorter.
    auto t0 = Clock::now();
    auto a = Send("POST", "/api/lock");
    auto b = Send("POST", "/api/lock");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"ok\":true}\n");
    EXPECT_EQ(b->status, 200);
    // Not before the delay, and raised once both tasks have run.
    EXPECT_FALSE(srv_->Done().Raised() && Clock::now() - t0 < 150ms);
    // The 5 s are only an upper bound for slow machines; the wait returns as soon as the signal is
    // raised.
    EXPECT_TRUE(srv_->Done().WaitFor(5s));
    EXPECT_GE(Clock::now() - t0, 200ms);
    // Called twice on purpose: a repeated shutdown must do no harm, whether or not the container
    // was opened.
    srv_->Shutdown();
    srv_->Shutdown();
  }
}

TEST_F(GuardTest, IdleOnlyWhenOpenAndPastTheLimit) {
  Make();
  Start({.idleLimit = 15min, .tick = 30s});
  // Sealed: never idle, however long.
  clock_.ms += 10LL * 3600 * 1000;
  EXPECT_FALSE(srv_->Idle());
  ASSERT_EQ(Unlock()->status, 200);
  // The hand-moved clock stands still during the unlock, so this value equals the stamp the server
  // took.
  const long long stamp = clock_.ms.load();
  clock_.ms = stamp + 15 * 60 * 1000;
  // The comparison is strict: 900000 ms is still within the limit, 900001 ms is past it.
  EXPECT_FALSE(srv_->Idle());  // exactly the limit
  clock_.ms = stamp + 15 * 60 * 1000 + 1;
  EXPECT_TRUE(srv_->Idle());
}

TEST_F(GuardTest, WatcherEndsTheRunAtTheFirstTickAfterTheLimit) {
  Make();
  Start({.idleLimit = 15min, .tick = 30ms});
  // As a local, the watcher is destroyed before TearDown resets srv_, so its reference stays
  // valid.
  Watcher w(*srv_);
  // Sealed and far past the limit: the watcher keeps going.
  clock_.ms += 3600 * 1000;
  // 200 ms of real time cover about six ticks of 30 ms, so the watcher has looked several times
  // and gone on.
  EXPECT_FALSE(srv_->Done().WaitFor(200ms));
  ASSERT_EQ(Unlock()->status, 200);
  // This lands exactly on the limit, so the ticks that follow must not end the run; the 1 ms added
  // next does.
  clock_.ms += 15 * 60 * 1000;
  EXPECT_FALSE(srv_->Done().WaitFor(200ms));
  clock_.ms += 1;
  EXPECT_TRUE(srv_->Done().WaitFor(2s));
}

TEST_F(GuardTest, WatcherWithRealClock) {
  Make();
  // Passing false keeps unlock::Clock::now, so the 300 ms really have to pass.
  Start({.idleLimit = 300ms, .tick = 50ms}, false);
  Watcher w(*srv_);
  // The guard stamps the unlock request before it runs: the run ends more
  // than the limit after this point.
  auto t0 = Clock::now();
  ASSERT_EQ(Unlock()->status, 200);
  EXPECT_TRUE(srv_->Done().WaitFor(5s));
  EXPECT_GT(Clock::now() - t0, 300ms);
}

}  // namespace
}  // namespace unlocktest
