// Uploads through the streaming multipart reader, and transfers that run
// side by side.
#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "helpers.h"
#include "common/syserror.h"
#include "platform/file.h"
#include "unlock/multipart.h"

namespace unlocktest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

// The boundary as the header names it. On the wire two more dashes go in front, so a delimiter
// line starts with six dashes, not four.
const std::string kB = "----grenze42";
const std::string kType = "multipart/form-data; boundary=" + kB;

// Builds one complete part. The final CRLF belongs to the delimiter that must follow, not to the
// data, so parts can be joined directly but a body is only finished once kClose is appended.
std::string FilePart(const std::string& disposition, const std::string& data) {
  return "--" + kB + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
         data + "\r\n";
}
const std::string kClose = "--" + kB + "--\r\n";

// Content that looks like a delimiter in part, and every byte value.
std::string Tricky() {
  // Starts with the full delimiter except for its last character: "------grenze4X" instead of
  // "------grenze42". The parser can therefore reject the match only at the very last byte and
  // must give everything it held back to the part's data.
  std::string s = "\r\n--" + kB.substr(0, kB.size() - 1) + "X\r\n-" + "\r\n--\r\n";
  // Includes NUL, CR, LF and bytes above 0x7F, so treating the content as a C string or as text
  // would change it.
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Every test starts with a running, unlocked server on a container that holds just "alt.txt".
// Tests needing other content stop the server, replace the container and unlock again, because
// made_ has to describe the container being served for its entry IDs to be usable.
class UploadTest : public ServerTest {
 protected:
  void SetUp() override {
    made_ = Make({{"alt.txt", "alt"}});
    Start();
    ASSERT_EQ(Unlock()->status, 200);
  }
  // Reads the container by password and not through the server, so it proves what was really
  // stored. Callers stop the server first.
  Files Stored() { return Contents(Container(), kPassword); }
  Made made_;
};

TEST_F(UploadTest, Bodies) {
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string error;  // for a failure
    Files added;        // after the one already there
  };
  const std::string incomplete = "Upload unvollständig: die Datei ist nicht ganz angekommen.";
  // The added entries are checked for failures too, since parts that were complete before the
  // error stay stored: "ends inside a part" answers 400 and still leaves "ganz.txt". Escapes are
  // decoded only in upper case, so "%0A" becomes a line feed while "%0a" stays as typed. In
  // "terminal escapes" the literal is split after \x07 because the following b would otherwise be
  // read as another hex digit.
  const Case cases[] = {
      {"two files and a plain field", kType,
       FilePart("form-data; name=\"f\"; filename=\"eins.txt\"", "1") +
           "--" + kB + "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nfeld\r\n" +
           FilePart("form-data; name=\"f\"; filename=\"zwei.bin\"", Tricky()) + kClose,
       200, "", {{"eins.txt", "1"}, {"zwei.bin", Tricky()}}},
      {"windows path", kType, FilePart("form-data; name=\"f\"; filename=\"C:\\Users\\Anna\\Übersicht.txt\"", "x") + kClose,
       200, "", {{"Übersicht.txt", "x"}}},
      {"unix path", kType, FilePart("form-data; name=\"f\"; filename=\"/home/a/b.txt\"", "x") + kClose, 200, "",
       {{"b.txt", "x"}}},
      {"drive only prefix", kType, FilePart("form-data; name=\"f\"; filename=\"D:c.txt\"", "x") + kClose, 200, "",
       {{"c.txt", "x"}}},
      {"escaped quote", kType, FilePart("form-data; name=\"f\"; filename=\"a \\\"b\\\".txt\"", "x") + kClose, 200, "",
       {{"a \"b\".txt", "x"}}},
      // Browsers write '"', CR and LF in a file name as %22, %0D and %0A; the
      // page writes '%' as %25 first, so a name that really holds "%22"
      // arrives as "%2522".
      {"browser escapes", kType, FilePart("form-data; name=\"f\"; filename=\"a%22b%22 c.txt\"", "x") + kClose, 200,
       "", {{"a\"b\" c.txt", "x"}}},
      // A line break in a name is turned back, and then refused as a name.
      {"browser escapes of a line break", kType,
       FilePart("form-data; name=\"f\"; filename=\"a%22b%22 %0D%0Ac.txt\"", "x") + kClose, 400,
       "\u201ea\"b\" \\x0D\\x0Ac.txt\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen", {}},
      {"a literal %22 as the page sends it", kType,
       FilePart("form-data; name=\"f\"; filename=\"100%2522 %25.txt\"", "x") + kClose, 200, "",
       {{"100%22 %.txt", "x"}}},
      {"other percent sequences stay", kType,
       FilePart("form-data; name=\"f\"; filename=\"50% %20 %0a %2 %\"", "x") + kClose, 200, "",
       {{"50% %20 %0a %2 %", "x"}}},
      {"empty file", kType, FilePart("form-data; name=\"f\"; filename=\"leer\"", "") + kClose, 200, "",
       {{"leer", ""}}},
      {"empty file name is skipped", kType, FilePart("form-data; name=\"f\"; filename=\"\"", "x") + kClose, 200, "", {}},
      {"preamble and epilogue", kType,
       "Vorspann\r\n" + FilePart("form-data; name=\"f\"; filename=\"p.txt\"", "p") + kClose + "Nachspann", 200, "",
       {{"p.txt", "p"}}},
      {"type in other letter case, quoted boundary", "Multipart/Form-Data; boundary=\"" + kB + "\"",
       FilePart("form-data; name=\"f\"; filename=\"q.txt\"", "q") + kClose, 200, "", {{"q.txt", "q"}}},
      {"not multipart", "application/json", "{}", 400, "Ungültiger Upload.", {}},
      {"no boundary", "multipart/form-data", FilePart("form-data; filename=\"x\"", "x") + kClose, 400,
       "Ungültiger Upload.", {}},
      {"ends inside a part", kType,
       FilePart("form-data; name=\"f\"; filename=\"ganz.txt\"", "ganz") +
           "--" + kB + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"halb.txt\"\r\n\r\nhalb",
       400, incomplete, {{"ganz.txt", "ganz"}}},
      {"ends before the part's delimiter", kType, FilePart("form-data; name=\"f\"; filename=\"halb.txt\"", "halb"),
       400, incomplete, {}},
      {"ends before the closing boundary", kType,
       FilePart("form-data; name=\"f\"; filename=\"ganz.txt\"", "ganz") + "--" + kB, 400, incomplete,
       {{"ganz.txt", "ganz"}}},
      // Names no file system holds are refused; the parts before stay.
      {"two dots", kType,
       FilePart("form-data; name=\"f\"; filename=\"eins.txt\"", "1") +
           FilePart("form-data; name=\"f\"; filename=\"C:\\x\\..\"", "x") + kClose,
       400, "\u201e..\u201c ist kein g\u00fcltiger Dateiname: reservierter Name", {{"eins.txt", "1"}}},
      {"one dot", kType, FilePart("form-data; name=\"f\"; filename=\".\"", "x") + kClose, 400,
       "\u201e.\u201c ist kein g\u00fcltiger Dateiname: reservierter Name", {}},
      {"terminal escapes", kType, FilePart("form-data; name=\"f\"; filename=\"a\x1b]0;x\x07" "b.txt\"", "x") + kClose,
       400, "\u201ea\\x1B]0;x\\x07b.txt\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen", {}},
      {"longer than 255 bytes", kType,
       FilePart("form-data; name=\"f\"; filename=\"" + std::string(256, 'n') + "\"", "x") + kClose, 400,
       "\u201e" + std::string(256, 'n') + "\u201c ist kein g\u00fcltiger Dateiname: l\u00e4nger als 255 Byte", {}},
      {"255 bytes are fine", kType,
       FilePart("form-data; name=\"f\"; filename=\"" + std::string(255, 'n') + "\"", "x") + kClose, 200, "",
       {{std::string(255, 'n'), "x"}}},
      {"broken structure after a part", kType,
       FilePart("form-data; name=\"f\"; filename=\"ganz.txt\"", "ganz") + "--" + kB + "XX\r\n", 200, "",
       {{"ganz.txt", "ganz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own container, so entries stored by one case can't show up in the next.
    // The server is stopped before its directory is removed, and the restarted one has to be
    // unlocked before it takes uploads.
    Stop();
    fs::remove_all(Container().parent_path());
    made_ = Make({{"alt.txt", "alt"}});
    Start();
    ASSERT_EQ(Unlock()->status, 200);
    auto r = Client().Post("/api/upload", Tok(), c.body, c.type.c_str());
    // Without a response there is nothing to dereference below, so the test has to end here.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    } else {
      // Compares the whole object, so an additional key in an error answer fails as well as a
      // different text.
      EXPECT_EQ(json::parse(r->body), json({{"error", c.error}}));
    }
    Files want = {{"alt.txt", "alt"}};
    // The order counts: new entries follow the existing one in the order of their parts in the
    // body.
    want.insert(want.end(), c.added.begin(), c.added.end());
    Stop();  // the engine reads the file on its own
    EXPECT_EQ(Stored(), want);
  }
}

// One part is complete and a second has only begun when the connection breaks. The first must be
// kept and the second must leave no entry.
TEST_F(UploadTest, ConnectionLostMidPartStoresNothingOfIt) {
  const std::string head = FilePart("form-data; name=\"f\"; filename=\"ganz.txt\"", "ganz") + "--" + kB +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"halb.txt\"\r\n\r\n";
  const std::string piece(200000, 'h');
  auto c = Client();
  // The announced length is 1000000 bytes more than what is sent, so the server can't take the
  // body for complete and is still waiting for data when the connection closes.
  auto r = c.Post(
      "/api/upload", Tok(), head.size() + piece.size() + 1000000,
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The first call, at offset 0, sends the finished part and the start of the second. The
        // next call comes with a larger offset and gives up.
        if (offset == 0) return sink.write(head.data(), head.size()) && sink.write(piece.data(), piece.size());
        return false;  // the client gives up: the connection closes
      },
      kType.c_str());
  // A request abandoned by its own content provider yields no response, not an error status.
  EXPECT_FALSE(r);
  // The server notices the closed connection and drops the part under way;
  // the list waits for the upload's lock.
  std::this_thread::sleep_for(200ms);
  auto list = json::parse(Send("GET", "/api/files")->body);
  // Must hold before list[1] is read.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "ganz.txt");
  Stop();
  // The parentheses around Files{...} keep the macro from splitting its argument at the commas
  // inside the braces.
  EXPECT_EQ(Stored(), (Files{{"alt.txt", "alt"}, {"ganz.txt", "ganz"}}));
}

// Sends the body without a length in advance, in pieces whose ends have no relation to the part
// headers, the delimiter or the storage chunks.
TEST_F(UploadTest, LargeFileInChunkedBody) {
  // Three whole chunks of 1 MiB and a short last one of 17 bytes.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same content and the same piece sizes on each run, so a failure can
  // be repeated.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  const std::string body = FilePart("form-data; name=\"f\"; filename=\"gross.bin\"", data) + kClose;
  auto c = Client();
  auto r = c.Post(
      "/api/upload", Tok(),
      [&](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes already sent. In a chunked body only done() marks the
        // end; returning true without it would just ask for more data.
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // Between 1 and 70000 bytes, limited to what is left of the body, so the last piece never
        // reads past its end.
        std::size_t n = std::min<std::size_t>(body.size() - offset, 1 + rng() % 70000);
        return sink.write(body.data() + offset, n);
      },
      kType.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  Stop();
  EXPECT_EQ(Stored(), (Files{{"alt.txt", "alt"}, {"gross.bin", data}}));
}

// A write that fails in the middle of a large file, while the next chunks
// are being encrypted: the answer carries the engine's error, the file is
// cut back to where it was, nothing of the file is listed, and the next
// upload goes in as if nothing had happened.
TEST_F(UploadTest, FailedWriteMidFileLeavesNothingOfIt) {
  // The third chunk of the upload reaches the medium only half.
  class CutThirdChunk : public platform::WritePlan {
   public:
    explicit CutThirdChunk(std::int64_t from) : from_(from) {}
    std::size_t Write(std::int64_t off, const std::uint8_t*, std::size_t len) override {
      // Writes before from_ go through whole. From there on every write is halved, not just the
      // first, so a chunk written after the failed one can't succeed either while the plan is set.
      if (off < from_) return len;
      cut = true;
      return len / 2;
    }
    // Atomic because the server's threads set it while the test's thread owns the plan and reads
    // it.
    std::atomic<bool> cut{false};

   private:
    const std::int64_t from_;
  };
  Stop();
  // Taken while the server is stopped. It is both the offset where the upload's first chunk will
  // land and the size the file must return to.
  const auto before = static_cast<std::int64_t>(fs::file_size(Container()));
  // 1 MiB of content takes 16 bytes more in the file, 1048592 in all.
  constexpr std::int64_t kStoredChunk = (1 << 20) + 16;
  // Two stored chunks are 2097184 bytes, so the cut begins exactly where the third chunk starts
  // and the first two are already in the file when the write fails.
  CutThirdChunk plan(before + 2 * kStoredChunk);  // made before the server's threads
  Start();
  ASSERT_EQ(Unlock()->status, 200);

  // Six whole chunks and 5 bytes: several chunks still follow the failing third one.
  std::string data(6 * 1024 * 1024 + 5, '\0');
  std::mt19937 rng(11);
  for (auto& ch : data) ch = static_cast<char>(rng());
  // Set only after the unlock, so that the plan covers the upload alone.
  platform::SetWritePlan(&plan);
  auto r = Client().Post("/api/upload", Tok(), FilePart("form-data; name=\"f\"; filename=\"gross.bin\"", data) + kClose,
                         kType.c_str());
  // Reset before the first ASSERT, which may leave the function and destroy the plan while the
  // pointer is still registered. The second upload also needs normal writes.
  platform::SetWritePlan(nullptr);
  ASSERT_TRUE(r);
  // Shows that the failure really was provoked; otherwise the checks below would say nothing about
  // it.
  EXPECT_TRUE(plan.cut.load());
  EXPECT_EQ(r->status, 500);
  const std::string error = json::parse(r->body)["error"];
  // Looks for the hint inside the message, so the text around it may vary.
  EXPECT_NE(error.find(strovo::SysHint(strovo::SysKind::DeviceIO)), std::string::npos) << error;
  // The two chunks written before the failure must be gone from the file too, not merely left out
  // of the list.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Container())), before);
  auto list = json::parse(Send("GET", "/api/files")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "alt.txt");

  // The same data again, so this upload crosses the offsets at which the first one failed.
  auto again = Client().Post("/api/upload", Tok(), FilePart("form-data; name=\"f\"; filename=\"neu.bin\"", data) + kClose,
                             kType.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  Stop();
  EXPECT_EQ(Stored(), (Files{{"alt.txt", "alt"}, {"neu.bin", data}}));
}

// A slow download has to deliver unchanged bytes while another request appends an entry and a
// third deletes one.
TEST_F(UploadTest, DownloadWhileUploadAndDeleteGoOn) {
  // A large entry to download slowly.
  Stop();
  std::string big(6 * 1024 * 1024, '\0');
  std::mt19937 rng(3);
  for (auto& ch : big) ch = static_cast<char>(rng());
  fs::remove_all(Container().parent_path());
  made_ = Make({{"gross.bin", big}, {"weg.txt", "weg"}});
  Start();
  ASSERT_EQ(Unlock()->status, 200);

  std::string got;
  int downloadStatus = 0;
  // The only variable polled while the thread runs, hence atomic. got and downloadStatus are read
  // only after the join.
  std::atomic<bool> started{false};
  std::thread down([&] {
    auto c = Client();
    auto r = c.Get(("/api/file/" + made_.entries[0].ID).c_str(), Tok(),
                   [&](const char* data, std::size_t n) {
                     got.append(data, n);
                     // Set with the first piece received, so the upload and the delete begin while
                     // the download is truly under way. The short sleep per piece keeps it going.
                     started = true;
                     std::this_thread::sleep_for(2ms);
                     return true;
                   });
    // The status stays 0 when no response came, which the checks after the join then report.
    if (r) downloadStatus = r->status;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  const std::string up = "neu " + std::string(300000, 'n');
  int upStatus = 0, delStatus = 0;
  std::thread upload([&] {
    auto r = Client().Post("/api/upload", Tok(), FilePart("form-data; name=\"f\"; filename=\"neu.txt\"", up) + kClose,
                           kType.c_str());
    if (r) upStatus = r->status;
  });
  std::thread del([&] {
    // Deletes "weg.txt", not the entry being downloaded.
    auto r = Send("POST", "/api/delete/" + made_.entries[1].ID);
    if (r) delStatus = r->status;
  });
  // Meanwhile the open routes and the guard answer at once.
  auto t0 = unlock::Clock::now();
  // Passes empty headers, so this request carries no token.
  EXPECT_EQ(Send("GET", "/api/info", {})->status, 200);
  EXPECT_EQ(Unlock()->status, 200);
  // The limit covers both requests together; waiting for the slow download to finish is what it is
  // meant to catch.
  EXPECT_LT(unlock::Clock::now() - t0, 2s);
  down.join();
  upload.join();
  del.join();
  EXPECT_EQ(downloadStatus, 200);
  EXPECT_EQ(got.size(), big.size());
  // Compared outside EXPECT_EQ so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(got == big);
  EXPECT_EQ(upStatus, 200);
  EXPECT_EQ(delStatus, 200);
  Stop();
  EXPECT_EQ(Stored(), (Files{{"gross.bin", big}, {"neu.txt", up}}));
}

TEST_F(UploadTest, TwentyDownloadsWhileUploadsRun) {
  Stop();
  std::string big(3 * 1024 * 1024 + 777, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  fs::remove_all(Container().parent_path());
  made_ = Make({{"gross.bin", big}});
  Start();
  ASSERT_EQ(Unlock()->status, 200);

  constexpr int kDownloads = 20, kUploads = 4;
  // Sized before any thread starts. Each thread writes only its own elements and the vectors never
  // grow, so no lock is needed.
  std::vector<std::string> got(kDownloads);
  std::vector<int> downStatus(kDownloads, 0), upStatus(kUploads, 0);
  std::vector<std::string> ups;
  // Each upload has its own letter and length, from 400000 times 'a' to 400003 times 'd', so
  // contents swapped between parallel uploads would be noticed.
  for (int i = 0; i < kUploads; ++i) ups.push_back(std::string(400000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < kDownloads; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] {
      auto r = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), Tok(), [&](const char* data, std::size_t n) {
        got[i].append(data, n);
        return true;
      });
      if (r) downStatus[i] = r->status;
    });
  }
  for (int i = 0; i < kUploads; ++i) {
    ts.emplace_back([&, i] {
      const std::string name = "neu" + std::to_string(i) + ".txt";
      auto r = Client().Post("/api/upload", Tok(),
                             FilePart("form-data; name=\"f\"; filename=\"" + name + "\"", ups[i]) + kClose, kType.c_str());
      if (r) upStatus[i] = r->status;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(downStatus[i], 200) << "download " << i;
    EXPECT_TRUE(got[i] == big) << "download " << i << " got " << got[i].size() << " bytes";
  }
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(upStatus[i], 200) << "upload " << i;
  Stop();
  // The uploads ran side by side: their order in the index is open.
  Files want{{"gross.bin", big}};
  for (int i = 0; i < kUploads; ++i) want.emplace_back("neu" + std::to_string(i) + ".txt", ups[i]);
  Files stored = Stored();
  // Both lists are sorted by name and then content, which removes the open order from the
  // comparison but still finds a lost, doubled or altered entry.
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_TRUE(stored == want) << stored.size() << " entries stored";
}

TEST_F(UploadTest, ManySlowDownloadsDoNotStarveOtherRequests) {
  Stop();
  std::string big(4 * 1024 * 1024, 'g');
  fs::remove_all(Container().parent_path());
  made_ = Make({{"gross.bin", big}});
  Start();
  ASSERT_EQ(Unlock()->status, 200);
  // More transfers than a pool of eight workers would hold.
  constexpr int kN = 12;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      auto c = Client();
      (void)c.Get(("/api/file/" + made_.entries[0].ID).c_str(), Tok(), [&](const char*, std::size_t) {
        std::this_thread::sleep_for(5ms);
        // Returning false makes the client drop its download, so the threads end soon after stop
        // is set instead of reading 4 MiB at 5 ms a piece.
        return !stop.load();
      });
    });
  }
  // Gives the twelve downloads time to occupy the server before the clock starts.
  std::this_thread::sleep_for(300ms);
  auto t0 = unlock::Clock::now();
  auto r = Send("GET", "/api/info", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Send("GET", "/", {})->status, 200);
  EXPECT_LT(unlock::Clock::now() - t0, 3s);
  // Has to come before the joins, which would otherwise wait for the slow downloads to run to
  // their end.
  stop = true;
  for (auto& t : ts) t.join();
}

// ---- the parser on its own -------------------------------------------------

struct Recorder : unlock::MultipartSink {
  // Data is appended without any mark per call, so the log depends only on the parts and their
  // bytes and not on how the parser divided them. Part "a" with data "v" gives "[file:a]v[end]".
  std::string log;
  bool PartBegin(const std::optional<std::string>& fileName) override {
    // No file name at all means a plain field; an empty one would still be logged as "[file:]".
    log += "[" + (fileName ? "file:" + *fileName : std::string("field")) + "]";
    return true;
  }
  bool PartData(std::string_view d) override {
    log.append(d);
    return true;
  }
  bool PartEnd() override {
    log += "[end]";
    return true;
  }
};

// The parser must carry an unfinished delimiter or header over to the next Feed, wherever the
// input is divided.
TEST(MultipartParser, SameResultForEverySplit) {
  const std::string body = "pre\r\n" + FilePart("form-data; name=\"f\"; filename=\"a\"", Tricky()) +
                           "--" + kB + "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nv\r\n" +
                           FilePart("form-data; filename=\"b\"", "") + kClose + "epilog";
  // Neither "pre" nor "epilog" appears: text before the first delimiter and after the closing one
  // is dropped. The empty part still gets its begin and end.
  const std::string want = "[file:a]" + Tricky() + "[end][field]v[end][file:b][end]";
  // Cut 0 and cut body.size() are included, so an empty Feed is tried both before and after all
  // the data.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    Recorder r;
    unlock::MultipartParser p(kB, r);
    ASSERT_TRUE(p.Feed(std::string_view(body).substr(0, cut)));
    ASSERT_TRUE(p.Feed(std::string_view(body).substr(cut)));
    ASSERT_EQ(r.log, want) << "cut at " << cut;
    ASSERT_EQ(p.state(), unlock::MultipartParser::State::kDone);
  }
  Recorder r;
  unlock::MultipartParser p(kB, r);
  // One byte per call is the extreme case: the 16 bytes of CRLF, dashes and boundary arrive in 16
  // separate calls.
  for (char c : body) ASSERT_TRUE(p.Feed(std::string_view(&c, 1)));
  EXPECT_EQ(r.log, want);
}

// The search against std::string_view::find, on haystacks drawn from few
// letters, most of them the needle's own, so that near matches, overlapping
// matches and matches at either end are common; and on bytes the needle
// does not hold, where the search takes its long steps.
TEST(MultipartParser, NeedleSearchFindsWhatFindFinds) {
  std::mt19937 rng(7);
  const std::string needles[] = {"a", "ab", "aab", "\r\n--" + kB, "abcabd", "zzzzz"};
  for (const auto& needle : needles) {
    unlock::NeedleSearch search(needle);
    // Letters that occur twice in the needle are drawn more often, and the two extra characters
    // interrupt matches.
    const std::string letters = needle + "x\xff";
    for (int round = 0; round < 3000; ++round) {
      std::string hay(rng() % 90, '\0');
      bool foreign = round % 3 == 0;
      // Foreign bytes lie between 0x80 and 0xBF, which none of the needles contains.
      for (auto& c : hay) c = foreign ? static_cast<char>(0x80 + rng() % 64) : letters[rng() % letters.size()];
      if (round % 5 == 0 && hay.size() >= needle.size()) {
        // The + 1 lets the needle end exactly at the end of the haystack: with 89 bytes and a
        // needle of 16 the start lies between 0 and 73.
        hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), needle);
      }
      // Demands the leftmost match, or npos where there is none.
      ASSERT_EQ(search.Find(hay), std::string_view(hay).find(needle)) << needle << " in " << hay;
    }
    EXPECT_EQ(search.Find(needle), 0u);
    // A haystack one byte shorter than the needle can't match. For "a" it is empty.
    EXPECT_EQ(search.Find(needle.substr(1)), std::string_view::npos);
    // No needle contains a q, so the match can't begin before position 1.
    EXPECT_EQ(search.Find("q" + needle), 1u);
  }
  // An empty needle matches at the start, as it does with std::string_view::find.
  EXPECT_EQ(unlock::NeedleSearch("").Find("abc"), 0u);
}

// The state after the last byte is how a caller tells a complete body from one that broke off or
// has a wrong structure.
TEST(MultipartParser, EndStates) {
  struct Case {
    std::string body;
    unlock::MultipartParser::State state;
  };
  using S = unlock::MultipartParser::State;
  // The delimiter alone already leads to kHeaders. Spaces after it are accepted and so is a part
  // without headers, but any other text on that line is malformed, and so are 70000 header bytes
  // without a line end.
  const Case cases[] = {
      {"", S::kPreamble},
      {"--" + kB, S::kHeaders},
      {"--" + kB + "\r\nContent-Disposition: form-data; filename=\"x\"\r\n", S::kHeaders},
      {"--" + kB + "\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nabc", S::kData},
      {"--" + kB + "\r\n\r\nabc\r\n--" + kB + "--", S::kDone},
      {"--" + kB + "  \r\n\r\nabc\r\n--" + kB + "--", S::kDone},
      {"--" + kB + "x\r\n", S::kMalformed},
      {"--" + kB + "\r\n" + std::string(70000, 'h'), S::kMalformed},
  };
  for (const auto& c : cases) {
    Recorder r;
    unlock::MultipartParser p(kB, r);
    // Feed returns true even for malformed input, so its result alone doesn't reveal a bad
    // structure.
    EXPECT_TRUE(p.Feed(c.body));
    EXPECT_EQ(p.state(), c.state) << c.body.substr(0, 80);
  }
}

// A quoted value may hold a space and ends at its closing quote, not at the end of the header.
// Another multipart type, an empty value and 71 characters, one above the permitted 70, all give
// nullopt.
TEST(MultipartParser, Boundary) {
  EXPECT_EQ(unlock::MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(unlock::MultipartBoundary("multipart/form-data;boundary=\"a b\"; charset=x"), "a b");
  EXPECT_EQ(unlock::MultipartBoundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(unlock::MultipartBoundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(unlock::MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}

}  // namespace
}  // namespace unlocktest
