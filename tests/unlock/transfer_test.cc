// Transfers that never hold up each other or the page: a client that
// stalls holds no lock, pauses are survived, sealing cuts them at once,
// downloads resume with Range, and a compaction runs beside them.
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <nlohmann/json.hpp>

#include "helpers.h"

namespace unlocktest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kB = "----grenze42";
const std::string kType = "multipart/form-data; boundary=" + kB;

std::string Upload(const std::string& name, const std::string& data) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kB + "--\r\n";
}

std::string Random(std::size_t n, unsigned seed) { return vault_test::pattern(n, seed); }

// A download whose client reads the answer's head and then nothing more:
// the server's socket buffers fill and its writes wait.
class StalledDownload {
 public:
  StalledDownload(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-TK-Token: " + kToken + "\r\n\r\n";
    EXPECT_EQ(static_cast<long long>(::send(fd_, req.data(), static_cast<int>(req.size()), 0)),
              static_cast<long long>(req.size()));
    char buf[256];
    EXPECT_GT(::recv(fd_, buf, sizeof buf, 0), 0) << "the answer began";
  }
  ~StalledDownload() { Close(); }
  void Close() {
    if (fd_ == INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
#endif
    fd_ = INVALID_SOCKET;
  }

 private:
  socket_t fd_ = INVALID_SOCKET;
};

class TransferTest : public ServerTest {
 protected:
  void Open(const Files& files, unlock::Durations d = {}) {
    made_ = Make(files);
    Start(d, false);
    ASSERT_EQ(Unlock()->status, 200);
  }
  std::string Get(const std::string& id, httplib::Headers h = Tok(), int* status = nullptr) {
    std::string got;
    auto r = Client().Get(("/api/file/" + id).c_str(), h, [&](const char* d, std::size_t n) {
      got.append(d, n);
      return true;
    });
    if (status) *status = r ? r->status : 0;
    return got;
  }
  json Info() { return json::parse(Send("GET", "/api/info", {})->body); }
  Made made_;
};

// A download that stalls and an upload under way hold up neither the file
// list nor a delete, and sealing does not wait for them.
TEST_F(TransferTest, StalledDownloadAndUploadHoldUpNothing) {
  const std::string big = Random(24 << 20, 1);
  Open({{"gross.bin", big}, {"weg.txt", "weg"}});
  StalledDownload stalled(port_, "/api/file/" + made_.entries[0].ID);

  // An upload whose client sends half its body and then waits.
  const std::string up = Random(3 << 20, 2);
  const std::string body = Upload("neu.bin", up);
  std::atomic<bool> goOn{false};
  int upStatus = 0;
  std::thread upload([&] {
    auto c = Client();
    std::size_t sent = 0;
    auto r = c.Post(
        "/api/upload", Tok(), body.size(),
        [&](std::size_t off, std::size_t len, httplib::DataSink& sink) {
          if (off >= body.size() / 2) {
            while (!goOn.load()) std::this_thread::sleep_for(10ms);
          }
          std::size_t n = std::min<std::size_t>(len, 65536);
          sink.write(body.data() + off, n);
          sent += n;
          return true;
        },
        kType.c_str());
    if (r) upStatus = r->status;
  });
  std::this_thread::sleep_for(500ms);  // both transfers stand still now

  auto t0 = unlock::Clock::now();
  auto list = Send("GET", "/api/files");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_LT(unlock::Clock::now() - t0, 1s) << "the list waited for a transfer";
  EXPECT_EQ(Send("POST", "/api/delete/" + made_.entries[1].ID)->status, 200);
  EXPECT_LT(unlock::Clock::now() - t0, 2s);

  goOn = true;
  upload.join();
  EXPECT_EQ(upStatus, 200);
  // Sealing closes the container at once, the stalled download still open.
  t0 = unlock::Clock::now();
  srv_->Shutdown();
  EXPECT_LT(unlock::Clock::now() - t0, 1s);
  stalled.Close();
  Stop();
  EXPECT_EQ(Contents(Container(), kPassword), (Files{{"gross.bin", big}, {"neu.bin", up}}));
}

// A client that stops reading for longer than the library's own limits
// (5 s for a write) gets its whole download once it reads on.
TEST_F(TransferTest, DownloadSurvivesAPausedClient) {
  const std::string big = Random(16 << 20, 3);
  Open({{"gross.bin", big}});
  std::string got;
  bool paused = false;
  auto r = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), Tok(), [&](const char* d, std::size_t n) {
    got.append(d, n);
    if (!paused && got.size() > (1 << 20)) {
      paused = true;
      std::this_thread::sleep_for(7s);
    }
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
}

// An upload whose sender pauses for longer than a header may take (10 s)
// is stored whole once the sender goes on.
TEST_F(TransferTest, UploadSurvivesAPausedSender) {
  Open({});
  const std::string data = Random(3 << 20, 6);
  const std::string body = Upload("pause.bin", data);
  bool paused = false;
  auto r = Client().Post(
      "/api/upload", Tok(), body.size(),
      [&](std::size_t off, std::size_t len, httplib::DataSink& sink) {
        if (!paused && off >= body.size() / 2) {
          paused = true;
          std::this_thread::sleep_for(12s);
        }
        return sink.write(body.data() + off, std::min<std::size_t>(len, 65536));
      },
      kType.c_str());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  Stop();
  EXPECT_EQ(Contents(Container(), kPassword), (Files{{"pause.bin", data}}));
}

// The pause a transfer may take is the server's to set: a client that
// waits longer than that is given up.
TEST_F(TransferTest, PauseLongerThanTheLimitEndsTheDownload) {
  const std::string big = Random(16 << 20, 4);
  unlock::Durations d;
  d.transferPause = 1s;
  Open({{"gross.bin", big}}, d);
  std::string got;
  bool paused = false;
  auto r = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), Tok(), [&](const char* data, std::size_t n) {
    got.append(data, n);
    if (!paused && got.size() > (1 << 20)) {
      paused = true;
      std::this_thread::sleep_for(4s);
    }
    return true;
  });
  EXPECT_LT(got.size(), big.size());
}

TEST_F(TransferTest, RangeRequests) {
  const std::int64_t M = 1 << 20;
  const std::string data = Random(2 * M + 300, 5);
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  Open({{"d.bin", data}, {"leer", ""}});
  struct Case {
    std::string range;
    int status;
    std::int64_t first, last;  // of the bytes sent; first > last: none
  };
  const Case cases[] = {
      {"bytes=0-9", 206, 0, 9},
      {"bytes=" + std::to_string(M - 5) + "-" + std::to_string(M + 5), 206, M - 5, M + 5},
      {"bytes=" + std::to_string(M) + "-", 206, M, n - 1},
      {"bytes=-300", 206, n - 300, n - 1},
      {"bytes=5-99999999", 206, 5, n - 1},
      {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, n - 1},
      {"bytes=" + std::to_string(n) + "-", 416, 1, 0},
      {"bytes=0-1,5-6", 200, 0, n - 1},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    httplib::Headers h = Tok();
    h.emplace("Range", c.range);
    auto r = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), h);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    std::string want = c.first <= c.last ? data.substr(c.first, c.last - c.first + 1) : "";
    EXPECT_TRUE(r->body == want) << c.range << ": " << r->body.size() << " bytes";
    if (c.status == 206) {
      EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                          std::to_string(c.last) + "/" + std::to_string(n));
    }
    if (c.status == 416) {
      EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(n));
    }
  }
  // A download cut off and resumed from where it stopped gives the file.
  std::string first = Get(made_.entries[0].ID).substr(0, 1234567);
  httplib::Headers h = Tok();
  h.emplace("Range", "bytes=" + std::to_string(first.size()) + "-");
  auto rest = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), h);
  EXPECT_TRUE(first + rest->body == data);
}

// Twenty downloads while uploads and a compaction run: every download and
// every stored file has its exact bytes, and the space of the deleted
// files is given back.
TEST_F(TransferTest, DownloadsDuringUploadsAndACompaction) {
  Files files;
  for (int i = 0; i < 8; ++i) files.emplace_back("f" + std::to_string(i), Random((2 << 20) + 1000 * i, 10 + i));
  Open(files);
  for (int i = 0; i < 8; i += 2) ASSERT_EQ(Send("POST", "/api/delete/" + made_.entries[i].ID)->status, 200);
  json before = Info();
  ASSERT_TRUE(before.contains("free") && before["free"].is_number());
  ASSERT_TRUE(before.contains("deleted"));
  std::int64_t deleted = before["deleted"];
  std::int64_t expected = 0;
  for (int i = 0; i < 8; i += 2) {
    auto size = static_cast<std::int64_t>(files[i].second.size());
    expected += size + 16 * ((size + (1 << 20) - 1) >> 20);
  }
  EXPECT_EQ(deleted, expected);

  constexpr int kDownloads = 20, kUploads = 3;
  std::vector<std::string> got(kDownloads);
  std::vector<int> downStatus(kDownloads), upStatus(kUploads);
  std::vector<std::string> ups;
  for (int i = 0; i < kUploads; ++i) ups.push_back(Random((1 << 20) + 77 * i, 40 + i));
  std::vector<std::thread> ts;
  int compactStatus = 0;
  json compactBody;
  ts.emplace_back([&] {
    auto r = Send("POST", "/api/compact");
    if (r) {
      compactStatus = r->status;
      compactBody = json::parse(r->body, nullptr, false);
    }
  });
  for (int i = 0; i < kDownloads; ++i)
    ts.emplace_back([&, i] { got[i] = Get(made_.entries[1 + 2 * (i % 4)].ID, Tok(), &downStatus[i]); });
  for (int i = 0; i < kUploads; ++i)
    ts.emplace_back([&, i] {
      auto r = Client().Post("/api/upload", Tok(), Upload("neu" + std::to_string(i), ups[i]), kType.c_str());
      if (r) upStatus[i] = r->status;
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(downStatus[i], 200) << i;
    EXPECT_TRUE(got[i] == files[1 + 2 * (i % 4)].second) << "download " << i << ": " << got[i].size() << " bytes";
  }
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(upStatus[i], 200) << i;
  EXPECT_EQ(compactStatus, 200) << compactBody.dump();
  // While an upload writes past the end, the file cannot be cut: a second
  // run gives back whatever the uploads kept the first one from.
  EXPECT_TRUE(compactBody.contains("freed")) << compactBody.dump();
  EXPECT_EQ(Send("POST", "/api/compact")->status, 200);
  EXPECT_EQ(Info()["deleted"], 0);
  Stop();
  Files want;
  for (int i = 1; i < 8; i += 2) want.push_back(files[i]);
  for (int i = 0; i < kUploads; ++i) want.emplace_back("neu" + std::to_string(i), ups[i]);
  Files stored = Contents(Container(), kPassword);
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_TRUE(stored == want) << stored.size() << " entries";
  std::int64_t live = 0;
  for (const auto& [name, data] : want) live += static_cast<std::int64_t>(data.size()) + 16 * ((data.size() + (1 << 20) - 1) >> 20);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Container())), 4096 + (1 << 20) + live);
}

TEST_F(TransferTest, CompactionNeedsAnOpenWritableContainer) {
  made_ = Make({{"a", "1"}});
  Start({}, false);
  EXPECT_EQ(Send("POST", "/api/compact")->status, 401) << "sealed";
  EXPECT_FALSE(Info().contains("deleted"));
  Stop();
  auto o = Cheap();
  o.ReadOnly = true;
  fs::remove_all(Container().parent_path());
  made_ = Make({{"a", "1"}}, o);
  Start({}, false);
  ASSERT_EQ(Unlock()->status, 200);
  auto r = Send("POST", "/api/compact");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json::parse(r->body)["error"], "strovo: dieser Container ist schreibgeschützt");
}

}  // namespace
}  // namespace unlocktest
