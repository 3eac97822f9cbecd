// Files and process services of the platform seam, run against the POSIX
// implementation here and the Win32 one in the Windows build.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::PathFromUtf8;
using platform::PathToUtf8;
using strovo::Bytes;
using strovo::Status;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint8_t r[8];
    ASSERT_TRUE(platform::RandomFill(r, sizeof r).ok());
    std::string name = "strovo-file-test-";
    for (auto b : r) name += "0123456789abcdef"[b & 15];
    dir_ = fs::temp_directory_path() / name;
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FileTest, PositionedReadWriteSizeTruncate) {
  fs::path p = dir_ / "a.bin";
  auto f = File::Create(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(f->writable());
  const std::string tail = "tail";
  // A write past the end leaves a hole of zeros.
  ASSERT_TRUE(f->WriteAt(5000, strovo::AsBytes(tail).data(), tail.size()).ok());
  ASSERT_TRUE(f->WriteAt(0, strovo::AsBytes("head").data(), 4).ok());
  EXPECT_EQ(*f->Size(), 5004);
  std::uint8_t buf[16];
  auto n = f->ReadAt(4998, buf, sizeof buf);  // short only at the end
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string("\0\0tail", 6));
  EXPECT_EQ(*f->ReadAt(9000, buf, sizeof buf), 0u);
  ASSERT_TRUE(f->Truncate(2).ok());
  EXPECT_EQ(*f->Size(), 2);
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(fs::file_size(p), 2u);

  // Reopened both ways, the content is there; the reader syncs harmlessly.
  auto rw = File::OpenReadWriteOrRead(p);
  ASSERT_TRUE(rw.ok());
  EXPECT_TRUE(rw->writable());
  ASSERT_EQ(*rw->ReadAt(0, buf, sizeof buf), 2u);
  EXPECT_EQ(buf[0], 'h');
  auto ro = File::OpenRead(p);
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE(ro->writable());
  EXPECT_TRUE(ro->Sync().ok());
}

// A duplicate outlives the handle it came from: it still flushes, reads
// and writes the same file once that one is closed.
TEST_F(FileTest, DuplicateOutlivesItsOriginal) {
  fs::path p = dir_ / "d.bin";
  auto f = File::Create(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->WriteAt(0, strovo::AsBytes("eins").data(), 4).ok());
  auto d = f->Duplicate();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(d->writable());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(d->Sync().ok());
  ASSERT_TRUE(d->WriteAt(4, strovo::AsBytes("zwei").data(), 4).ok());
  std::uint8_t buf[8];
  ASSERT_EQ(*d->ReadAt(0, buf, sizeof buf), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "einszwei");
  ASSERT_TRUE(d->Close().ok());
  EXPECT_EQ(fs::file_size(p), 8u);
}

// A write plan that lets through the first `allow` bytes of all writes
// and records where writes went.
class CountingPlan : public platform::WritePlan {
 public:
  explicit CountingPlan(std::size_t allow) : left_(allow) {}
  std::size_t Write(std::int64_t off, const std::uint8_t*, std::size_t len) override {
    offsets.push_back(off);
    std::size_t n = std::min(len, left_);
    left_ -= n;
    return n;
  }
  std::vector<std::int64_t> offsets;

 private:
  std::size_t left_;
};

// Copies inside a file, done by the system and (while a write plan is
// set, as in the engine's fault tests) through the buffer: the bytes land
// unaligned, the count is short only at the end of the file, and the plan
// sees the write and can cut it.
TEST_F(FileTest, CopyWithinAFile) {
  std::string data(3 * 65536 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  struct Case {
    const char* name;
    std::int64_t from, to;
    std::size_t len, want;
  };
  const Case cases[] = {
      {"down, unaligned", 100001, 3, 90000, 90000},
      {"up beyond the end", 5, 200000, 65536, 65536},
      {"short at the end", 190000, 1000, 20000, static_cast<std::size_t>(data.size()) - 190000},
  };
  for (bool withPlan : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withPlan ? ", with a write plan" : ""));
      fs::path p = dir_ / "c.bin";
      auto f = File::Create(p, 0600);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->WriteAt(0, strovo::AsBytes(data).data(), data.size()).ok());
      CountingPlan plan(SIZE_MAX);
      if (withPlan) platform::SetWritePlan(&plan);
      std::vector<std::uint8_t> scratch(c.len);
      auto n = f->CopyWithin(c.from, c.to, c.len, scratch.data());
      platform::SetWritePlan(nullptr);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, c.want);
      std::string want = data;
      if (want.size() < static_cast<std::size_t>(c.to) + c.want) want.resize(static_cast<std::size_t>(c.to) + c.want);
      want.replace(static_cast<std::size_t>(c.to), c.want, data.substr(static_cast<std::size_t>(c.from), c.want));
      std::string got(want.size() + 10, '\0');
      auto r = f->ReadAt(0, reinterpret_cast<std::uint8_t*>(got.data()), got.size());
      ASSERT_TRUE(r.ok());
      got.resize(*r);
      EXPECT_TRUE(got == want);
      if (withPlan) {
        EXPECT_EQ(plan.offsets, std::vector<std::int64_t>{c.to});
      }
    }
  }
  // A write the plan cuts fails the copy.
  auto f = File::OpenReadWriteOrRead(dir_ / "c.bin");
  ASSERT_TRUE(f.ok());
  CountingPlan cut(10);
  platform::SetWritePlan(&cut);
  std::vector<std::uint8_t> scratch(4096);
  auto n = f->CopyWithin(0, 8192, 4096, scratch.data());
  platform::SetWritePlan(nullptr);
  EXPECT_FALSE(n.ok());
}

TEST_F(FileTest, CreateTruncatesAndReplacesHiddenFiles) {
  fs::path p = dir_ / ".hidden";
  { std::ofstream(p) << "old content that is longer"; }
  // On Windows this sets hidden and system; replacing such a file must
  // still work (the stick's .hidden and autorun.inf are rewritten).
  ASSERT_TRUE(platform::HideFile(p).ok());
  auto f = File::Create(p, 0644);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(*f->Size(), 0);
  ASSERT_TRUE(f->WriteAt(0, strovo::AsBytes("new\n").data(), 4).ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(fs::file_size(p), 4u);
}

TEST_F(FileTest, MissingFileErrorNamesThePathInUtf8) {
  const std::string name = "Gr\xc3\xbc\xc3\x9f" "e-\xe2\x80\x94.strovo";  // "Grüße-—.strovo"
  fs::path p = dir_ / PathFromUtf8(name);
  auto f = File::OpenRead(p);
  ASSERT_FALSE(f.ok());
  const std::string& msg = f.error().message();
  EXPECT_EQ(msg.rfind("\xc3\x96" "ffnen fehlgeschlagen: ", 0), 0u) << msg;  // "Öffnen"
  EXPECT_NE(msg.find(name), std::string::npos) << msg;
  EXPECT_FALSE(File::OpenReadWriteOrRead(p).ok());
  // Hiding a missing file fails on every system and says which one.
  auto hidden = platform::HideFile(p);
  ASSERT_FALSE(hidden.ok());
  EXPECT_NE(hidden.error().message().find(name), std::string::npos) << hidden.error().message();
}

// A folder held open tells what each name in it is, links followed, as
// PathType and the file's length would, and opens its files by name.
TEST_F(FileTest, FolderLooksAtAndOpensItsFilesByName) {
  { std::ofstream(dir_ / "drei.txt") << "abc"; }
  fs::create_directories(dir_ / "sub");
  struct Case {
    const char* name;
    fs::file_type type;
    std::int64_t size;
  };
  std::vector<Case> cases = {
      {"drei.txt", fs::file_type::regular, 3},
      {"sub", fs::file_type::directory, -1},
      {"fehlt", fs::file_type::not_found, -1},
  };
#ifndef _WIN32
  fs::create_symlink("drei.txt", dir_ / "link");
  fs::create_symlink("nirgends", dir_ / "tot");
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  cases.push_back({"link", fs::file_type::regular, 3});
  cases.push_back({"tot", fs::file_type::not_found, -1});
  cases.push_back({"pipe", fs::file_type::fifo, -1});
#endif
  auto folder = platform::Folder::Open(dir_);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  for (const Case& c : cases) {
    platform::FoundFile found = folder->Look(c.name, dir_ / c.name);
    EXPECT_EQ(found.type, c.type) << c.name;
    EXPECT_EQ(found.type, platform::PathType(dir_ / c.name)) << c.name;
    EXPECT_EQ(found.size, c.size) << c.name;
  }

  auto f = folder->OpenRead("drei.txt", dir_ / "drei.txt");
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::uint8_t buf[8];
  ASSERT_EQ(*f->ReadAt(0, buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  for (const char* name : {"drei.txt", "link"}) {  // the link: the file it leads to
    if (auto id = folder->Look(name, dir_ / name).id) {
      EXPECT_EQ(*id, *f->ID()) << name;
    }
  }

  // A failed open says what File::OpenRead says for the path.
  auto missing = folder->OpenRead("fehlt", dir_ / "fehlt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), File::OpenRead(dir_ / "fehlt").error().message());

#ifndef _WIN32
  // A named pipe without a writer (a file swapped for one after the walk
  // looked at it) opens at once instead of holding the caller up for good.
  auto opening = std::async(std::launch::async, [&] { return folder->OpenRead("pipe", dir_ / "pipe"); });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a named pipe waits for a writer";
    int w = ::open((dir_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);  // lets the open return
    if (w >= 0) ::close(w);
  }
  EXPECT_TRUE(opening.get().ok());
#endif
}

#ifndef _WIN32
// One walker for many files keeps the folders it went through open; a
// folder swapped for a link or for another folder between two files must
// be noticed, never written or removed through.
TEST_F(FileTest, FilesBelowNoticesFoldersReplacedBetweenFiles) {
  auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto write = [](File& f, std::string_view s) {
    return f.WriteAt(0, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  using Names = std::vector<std::string>;
  fs::create_directories(dir_ / "ziel");
  fs::create_directories(dir_ / "draussen");
  { std::ofstream(dir_ / "draussen" / "w.txt") << "bleibt"; }
  platform::FilesBelow below(dir_ / "ziel");

  { std::ofstream(dir_ / "ziel" / "vorher.txt") << "abc"; }
  platform::FileInfo info;
  auto f = below.Open(Names{"vorher.txt"}, 0666, &info);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(info.size, 3);  // reported, not cut
  EXPECT_EQ(info.id, *f->ID());
  EXPECT_FALSE(info.created);
  f = below.Open(Names{"a", "x.txt"}, 0666, &info);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(info.created);
  EXPECT_EQ(info.size, 0);
  ASSERT_TRUE(write(*f, "x").ok());

  // a is now a link to a folder outside.
  fs::rename(dir_ / "ziel" / "a", dir_ / "ziel" / "a-alt");
  fs::create_directory_symlink(dir_ / "draussen", dir_ / "ziel" / "a");
  for (const char* name : {"z.txt", "w.txt"}) {
    auto g = below.Open(Names{"a", name}, 0666);
    ASSERT_FALSE(g.ok()) << name;
    EXPECT_TRUE(g.error().is(platform::ErrLinkInPath)) << g.error().message();
  }
  Status removed = below.Remove(Names{"a", "w.txt"});
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().is(platform::ErrLinkInPath)) << removed.error().message();
  EXPECT_EQ(contents(dir_ / "draussen" / "w.txt"), "bleibt");
  EXPECT_FALSE(fs::exists(dir_ / "ziel" / "a-alt" / "z.txt"));

  // a is a new folder: the next file goes there, not into the old one.
  fs::remove(dir_ / "ziel" / "a");
  fs::create_directories(dir_ / "ziel" / "a");
  f = below.Open(Names{"a", "y.txt"}, 0666);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(write(*f, "y").ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(contents(dir_ / "ziel" / "a" / "y.txt"), "y");
  EXPECT_FALSE(fs::exists(dir_ / "ziel" / "a-alt" / "y.txt"));
  ASSERT_TRUE(below.Remove(Names{"a", "y.txt"}).ok());
  EXPECT_FALSE(fs::exists(dir_ / "ziel" / "a" / "y.txt"));
  EXPECT_EQ(contents(dir_ / "ziel" / "a-alt" / "x.txt"), "x");
}
#endif  // _WIN32

// System errors read German first (what, which file), then the system's
// reason, then a hint for the failures sticks are known for.
TEST(SystemErrorText, WordsReasonAndHint) {
  struct Case {
    std::errc code;
    strovo::SysKind kind;
    const char* hint;  // empty: none
  };
  const Case cases[] = {
      {std::errc::no_space_on_device, strovo::SysKind::NoSpace, " \u2014 der Datentr\u00e4ger ist voll."},
      {std::errc::file_too_large, strovo::SysKind::TooLarge, "(FAT32: h\u00f6chstens 4 GiB \u2212 1 Byte je Datei)."},
      {std::errc::read_only_file_system, strovo::SysKind::ReadOnlyMedium, "der Datentr\u00e4ger ist schreibgesch\u00fctzt."},
      {std::errc::io_error, strovo::SysKind::DeviceIO, "wurde der Stick abgezogen?"},
      {std::errc::permission_denied, strovo::SysKind::Other, ""},
  };
  for (const Case& c : cases) {
    auto ec = std::make_error_code(c.code);
    strovo::Error e = platform::SystemError("write", "/media/stick/a.strovo", ec);
    const std::string& m = e.message();
    SCOPED_TRACE(m);
    EXPECT_EQ(e.kind(), c.kind);
    std::string head = "Schreiben fehlgeschlagen: /media/stick/a.strovo (" + ec.message() + ")";
    EXPECT_EQ(m.rfind(head, 0), 0u);
    if (*c.hint) {
      EXPECT_NE(m.find(c.hint), std::string::npos);
    } else {
      EXPECT_EQ(m, head);
    }
  }
}

TEST_F(FileTest, Utf8PathsRoundTripToRealNames) {
  const std::string name = "\xc3\x84rger \xc3\xb6" "de \xe2\x80\xa6 \xf0\x9f\x94\x91.txt";  // "Ärger öde … 🔑.txt"
  fs::path p = dir_ / PathFromUtf8(name);
  EXPECT_EQ(PathToUtf8(p.filename()), name);
  auto f = File::Create(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->Close().ok());
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(PathToUtf8(e.path().filename()), name);
    ++seen;
  }
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(platform::HideFile(p).ok());
}

TEST(System, ProgramPathIsThisProgram) {
  auto p = platform::ProgramPath();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*p));
  EXPECT_EQ(p->stem().string(), "test_platform");
}

TEST(System, HmacWithEmptyKeyAndMessage) {
  // HMAC-SHA256("", ""): an empty key must not turn into a plain hash.
  platform::HmacSha256 h({});
  std::uint8_t out[32];
  h.Final(out);
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (auto x : out) hex += {d[x >> 4], d[x & 15]};
  EXPECT_EQ(hex, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
