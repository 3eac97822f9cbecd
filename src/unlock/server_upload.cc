// The upload pipeline: multipart bodies streamed into the container.
#include "unlock/server.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/names.h"
#include "platform/file.h"
#include "platform/system.h"
#include "unlock/multipart.h"
#include "unlock/server_internal.h"

namespace unlock {

namespace {

// Writes the chunks that the parsing thread has encrypted, on a thread of
// its own and under the container lock, so that the encryption of the next
// chunks and the writing of those before run side by side. One per file
// part; without a thread of its own, the chunks are written at once by the
// thread that hands them over.
class StoreStage {
 public:
  StoreStage(vault::EntryWriter& w, FairMutex& opMu, const std::atomic<bool>& closing)
      : w_(w), opMu_(opMu), closing_(closing) {
    try {
      t_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~StoreStage() { Stop(); }
  StoreStage(const StoreStage&) = delete;
  StoreStage& operator=(const StoreStage&) = delete;

  // How many rounds of writing have ended; see WaitPast.
  std::uint64_t Rounds() {
    std::lock_guard<std::mutex> lk(m_);
    return rounds_;
  }
  // Chunks wait to be written.
  void Kick() {
    if (!t_.joinable()) return record(store());
    std::lock_guard<std::mutex> lk(m_);
    kicked_ = true;
    cv_.notify_all();
  }
  // Waits until a round of writing has ended after Rounds gave seen (a
  // buffer is free again), or the stage failed.
  void WaitPast(std::uint64_t seen) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return rounds_ != seen || failure_ || !t_.joinable(); });
  }
  std::optional<strovo::Error> Failure() {
    std::lock_guard<std::mutex> lk(m_);
    return failure_;
  }
  // Writes what was handed over and ends the thread: afterwards the writer
  // is the caller's alone.
  void Stop() {
    if (!t_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    t_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return kicked_ || stopping_; });
      if (!kicked_) return;
      kicked_ = false;
      lk.unlock();
      std::optional<strovo::Error> err = store();
      lk.lock();
      rounds_ += 1;
      if (err) failure_ = std::move(err);
      cv_.notify_all();
      if (failure_) return;
    }
  }

  // One chunk at a time under the lock: a chunk written into a page cache
  // that is already full of the upload's data may wait tens of
  // milliseconds for the disk, and a list or a download waits behind it.
  std::optional<strovo::Error> store() {
    for (;;) {
      FairLock op(opMu_);
      if (closing_.load()) return strovo::Error("Programm wird beendet.");
      if (!w_.Waiting()) return std::nullopt;
      if (auto st = w_.StoreOne(); !st) return st.error();
    }
  }

  void record(std::optional<strovo::Error> err) {
    std::lock_guard<std::mutex> lk(m_);
    rounds_ += 1;
    if (err && !failure_) failure_ = std::move(err);
  }

  vault::EntryWriter& w_;
  FairMutex& opMu_;
  const std::atomic<bool>& closing_;
  // Guards kicked_, stopping_, rounds_ and failure_; cv_ waits on it.
  std::mutex m_;
  std::condition_variable cv_;
  bool kicked_ = false, stopping_ = false;
  std::uint64_t rounds_ = 0;
  std::optional<strovo::Error> failure_;
  std::thread t_;
};

// Hands the file parts of an upload to the engine as they arrive. The
// chunks are encrypted on the parsing thread without the container lock and
// written by a StoreStage, which takes the lock for each round of writing,
// so that downloads and lists go on while a file comes in; the place of the
// one file being added is held for the whole part.
class UploadSink : public MultipartSink {
 public:
  UploadSink(vault::Vault& v, FairMutex& opMu, std::mutex& addMu, const std::atomic<bool>& closing)
      : v_(v), opMu_(opMu), addMu_(addMu), closing_(closing) {}
  ~UploadSink() override { Abandon(); }

  bool PartBegin(const std::optional<std::string>& fileName) override {
    skipping_ = true;
    if (!fileName || fileName->empty()) return true;
    std::string name = names::FinalElement(*fileName);
    if (name.empty()) return true;
    if (auto why = names::StoredNameProblem(name)) {
      refusedName_ = true;
      return fail(strovo::Error(names::RefusalMessage(name, *why)));
    }
    add_ = std::unique_lock<std::mutex>(addMu_);
    FairLock op(opMu_);
    if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
    auto w = v_.BeginAdd(name);
    if (!w) return fail(w.error());
    writer_ = std::move(*w);
    stage_.emplace(*writer_, opMu_, closing_);
    skipping_ = false;
    return true;
  }

  bool PartData(std::string_view data) override {
    if (skipping_) return true;
    strovo::ByteView rest = strovo::AsBytes(data);
    while (!rest.empty()) {
      if (closing_.load()) return failUnlocked(strovo::Error("Programm wird beendet."));
      if (auto err = stage_->Failure()) return failUnlocked(std::move(*err));
      std::uint64_t seen = stage_->Rounds();
      auto n = writer_->Take(rest);
      if (!n) return failUnlocked(n.error());
      rest = rest.subspan(*n);
      if (writer_->Waiting()) stage_->Kick();
      // Take leaves bytes over only when every buffer waits to be written.
      if (!rest.empty()) stage_->WaitPast(seen);
    }
    return true;
  }

  bool PartEnd() override {
    if (skipping_) return true;
    stage_.reset();
    // The file's chunks reach the medium before the lock is taken for the
    // index, so that a list does not wait behind their flush.
    std::function<void()> flush;
    {
      FairLock op(opMu_);
      if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
      flush = writer_->FlushLater();
    }
    if (flush) flush();
    strovo::Result<vault::Entry> e = strovo::Error("");
    {
      FairLock op(opMu_);
      if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
      // Writes what still waits (after a failure of the stage, gives its
      // error) and indexes the entry.
      e = writer_->Finish();
      writer_.reset();
    }
    add_.unlock();
    skipping_ = true;
    if (!e) return fail(e.error());
    return true;
  }

  // Drops the entry under way, if any: nothing of it is indexed, and the
  // bytes it wrote are cut off again.
  void Abandon() {
    stage_.reset();
    if (writer_) {
      FairLock op(opMu_);
      writer_->Abandon();
      writer_.reset();
    }
    if (add_.owns_lock()) add_.unlock();
  }

  const std::optional<strovo::Error>& Failure() const { return failure_; }
  // Whether the failure is a name that no container may hold: the request's
  // fault, not the stick's.
  bool RefusedName() const { return refusedName_; }

 private:
  // The caller holds the container lock; no stage runs.
  bool fail(strovo::Error e) {
    failure_ = std::move(e);
    skipping_ = true;
    if (writer_) {
      writer_->Abandon();
      writer_.reset();
    }
    if (add_.owns_lock()) add_.unlock();
    return false;
  }
  bool failUnlocked(strovo::Error e) {
    stage_.reset();
    FairLock op(opMu_);
    return fail(std::move(e));
  }

  vault::Vault& v_;
  FairMutex& opMu_;
  std::mutex& addMu_;
  const std::atomic<bool>& closing_;
  std::unique_lock<std::mutex> add_;
  std::unique_ptr<vault::EntryWriter> writer_;
  std::optional<StoreStage> stage_;  // ends before the writer
  bool skipping_ = true;
  std::optional<strovo::Error> failure_;
  bool refusedName_ = false;
};

}  // namespace

namespace {

// Pieces of a request body on their way from the connection's thread to the
// thread that parses and stores them. Bounded: the receiving side waits
// while it holds kUploadQueue bytes, so memory does not grow with the body.
class BytePipe {
 public:
  explicit BytePipe(std::size_t limit) : limit_(limit) {}

  void Push(const char* data, std::size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return discard_ || size_ == 0 || size_ + n <= limit_; });
    if (discard_) return;
    q_.emplace_back(data, n);
    size_ += n;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next piece; false once the pipe is closed and empty.
  bool Pop(std::string& out) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    size_ -= out.size();
    cv_.notify_all();
    return true;
  }
  // The reading side wants no more: what comes is dropped.
  void Discard() {
    std::lock_guard<std::mutex> lk(m_);
    discard_ = true;
    q_.clear();
    size_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t size_ = 0;
  const std::size_t limit_;
  bool closed_ = false;
  bool discard_ = false;
};

constexpr std::size_t kUploadQueue = 4 << 20;

}  // namespace

void Server::handleUpload(const Request& req, Response& res, const ContentReader* body) {
  vault::Vault* v = locked(res);
  if (!v) {
    Drain(body);
    return;
  }
  auto boundary = MultipartBoundary(req.get_header_value(kTypeHeader));
  if (!boundary || !body) {
    Drain(body);
    WriteJSON(res, 400, ErrorJSON(kBadUpload));
    return;
  }
  // A body that cannot fit on the stick is refused before anything is
  // written (its length bounds the files in it). A body without a length
  // is left to the writes, which fail cleanly when the stick is full.
  if (req.has_header("Content-Length")) {
    std::int64_t len = 0;
    auto text = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
    std::error_code sizeEc;
    auto now = std::filesystem::file_size(platform::LongPath(path_), sizeEc);
    if (ec == std::errc() && end == text.data() + text.size() && len > 0 && !sizeEc) {
      std::int64_t grow = vault::StoredSize(len);
      if (auto st = platform::CheckRoom(path_, grow, static_cast<std::int64_t>(now) + grow); !st) {
        Drain(body);
        WriteJSON(res, 500, ErrorJSON(st.error().message()));
        return;
      }
    }
  }
  // The connection's thread receives while a second thread parses and hands
  // the parts to the engine, so that the network and the encryption and
  // writing run side by side. Everything the engine does (and the lock for
  // it) stays on that second thread.
  BytePipe pipe(kUploadQueue);
  std::optional<strovo::Error> failure;
  bool refusedName = false;
  bool finished = false;
  auto store = [&] {
    UploadSink sink(*v, opMu_, addMu_, closing_);
    MultipartParser parser(*boundary, sink);
    std::string piece;
    while (pipe.Pop(piece)) {
      if (!parser.Feed(piece)) {
        pipe.Discard();
        break;
      }
    }
    auto state = parser.state();
    finished = state == MultipartParser::State::kDone || state == MultipartParser::State::kMalformed;
    // A part still under way when the body ended is dropped: nothing of it
    // is indexed.
    if (!finished) sink.Abandon();
    failure = sink.Failure();
    refusedName = sink.RefusedName();
  };
  std::thread storing;
  try {
    storing = std::thread(store);
  } catch (const std::system_error& e) {
    Drain(body);
    WriteJSON(res, 500, ErrorJSON(e.what()));
    return;
  }
  // After a failure the rest of the body is still read (and dropped), so
  // that the client gets to see the answer.
  (void)(*body)([&](const char* data, std::size_t n) {
    pipe.Push(data, n);
    moved();
    return true;
  });
  pipe.Close();
  storing.join();
  if (failure) {
    WriteJSON(res, refusedName ? 400 : 500, ErrorJSON(failure->message()));
  } else if (!finished) {
    // The body ended, or the connection broke, before the closing boundary.
    WriteJSON(res, 400, ErrorJSON(kIncompleteUpload));
  } else {
    WriteJSON(res, 200, OkJSON());
  }
}

}  // namespace unlock
