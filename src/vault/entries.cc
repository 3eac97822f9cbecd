// Entry data: adding a file as sealed 1 MiB chunks, reading it back chunk by
// chunk, and marking it deleted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

#include "common/thread_annotations.h"
#include "common/two_stages.h"
#include "crypto/kdf.h"
#include "vault/internal.h"

namespace vault {

using platform::AesGcm;

platform::Secret fileKey(ByteView vk, std::string_view id) {
  std::string info = "strovo/file/";
  info.append(id);
  return kdf::HKDF(vk, std::nullopt, strovo::AsBytes(info), 32);
}

platform::Secret fileKey(Core& core, std::string_view id) {
  std::string info = "strovo/file/";
  info.append(id);
  return core.subkeys->Expand(strovo::AsBytes(info), 32);
}

std::array<std::uint8_t, 24> chunkAAD(ByteView id, std::uint64_t k) {
  std::array<std::uint8_t, 24> a{};
  std::memcpy(a.data(), id.data(), std::min<std::size_t>(id.size(), 16));
  coding::PutBE64(a.data() + 16, k);
  return a;
}

std::array<std::uint8_t, 12> chunkNonce(ByteView prefix, std::uint64_t k) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), prefix.data(), std::min<std::size_t>(prefix.size(), 4));
  coding::PutBE64(n.data() + 4, k);
  return n;
}

std::uint64_t chunkCount(std::int64_t size) {
  if (size <= 0) return 1;
  auto s = static_cast<std::uint64_t>(size);
  return s / chunkSize + (s % chunkSize != 0 ? 1 : 0);
}

std::int64_t StoredSize(std::int64_t size) {
  return std::max<std::int64_t>(size, 0) + static_cast<std::int64_t>(tagSize * chunkCount(size));
}

namespace {

Result<AesGcm> entryCipher(Core& core, std::string_view id) {
  return gcmFor(fileKey(core, id).view());
}

Error busyError() { return Error("strovo: es wird bereits eine Datei hinzugefügt"); }

// ---- adding ----------------------------------------------------------------

// Writes an entry's chunks as its bytes arrive: a full 1 MiB buffer is
// sealed in place and queued, Store writes the queued chunks; Finish writes
// the last (possibly empty) chunk, flushes, indexes the entry and flushes
// again.
//
// Two sides: Take (the buffer being filled, the sealing, the count of
// chunks sealed) touches nothing of the container and may run on a thread
// of its own; everything else runs under the caller's lock on the
// container. They meet in the queue of sealed chunks and the spare
// buffers, guarded by m_.
class EntryWriterImpl final : public EntryWriter {
 public:
  // Draws the entry's ID and nonce prefix and claims the container's one
  // writer place.
  static Result<std::unique_ptr<EntryWriterImpl>> New(const std::shared_ptr<Core>& core,
                                                      std::string_view name) {
    if (core->closed) return closedError();
    if (!core->schreibbar() || core->mediumReadOnly()) return ErrReadOnly;
    if (core->writer.active()) return busyError();
    std::array<std::uint8_t, 20> fresh;  // the ID, then the nonce prefix
    if (Status st = core->takeFresh(fresh); !st) return st.error();
    std::array<std::uint8_t, 16> id;
    std::array<std::uint8_t, 4> np;
    std::memcpy(id.data(), fresh.data(), id.size());
    std::memcpy(np.data(), fresh.data() + id.size(), np.size());
    std::string idHex = coding::HexEncode(id);
    auto gcm = entryCipher(*core, idHex);
    if (!gcm) return gcm.error();
    auto w = std::unique_ptr<EntryWriterImpl>(new EntryWriterImpl(core, std::move(*gcm), name));
    w->id_ = id;
    w->np_ = np;
    w->idHex_ = std::move(idHex);
    w->npHex_ = coding::HexEncode(np);
    w->buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize + tagSize);
    // Beyond a copy of the index that a failed write in place left.
    w->start_ = w->pos_ = w->writebackFrom_ = std::max(core->catalog.dataEnd(), core->copyEnd);
    core->writer.claim(w->start_);
    return w;
  }

  ~EntryWriterImpl() override { Abandon(); }

  Status Write(ByteView data) override {
    if (Status st = usable(); !st) return st;
    while (!data.empty()) {
      // At most up to the end of the chunk under way, stored at once: one
      // buffer is enough.
      auto n = Take(data.first(std::min(data.size(), chunkSize - fill_)));
      if (Status st = Store(); !st) return st;
      if (!n) return n.error();
      data = data.subspan(*n);
    }
    return Status::Ok();
  }

  Result<std::size_t> Take(ByteView data) override {
    if (Status st = takeUsable(); !st) return st.error();
    std::size_t taken = 0;
    while (taken < data.size()) {
      if (!buf_ && !nextBuffer()) break;
      std::size_t n = std::min(data.size() - taken, chunkSize - fill_);
      std::memcpy(buf_.get() + fill_, data.data() + taken, n);
      fill_ += n;
      taken += n;
      if (fill_ < chunkSize) continue;
      Status st = seal(buf_.get(), fill_, sealed_);
      strovo::MutexLock lk(m_);
      if (!st) {
        // Store, Finish or Abandon drop the entry under the caller's lock.
        sealErr_ = st.error();
        return st.error();
      }
      sealed_ += 1;
      waiting_.push_back({std::move(buf_), fill_});
      fill_ = 0;
    }
    return taken;
  }

  bool Waiting() const override {
    strovo::MutexLock lk(m_);
    return !waiting_.empty();
  }

  Status Store() override { return store(std::numeric_limits<std::size_t>::max()); }
  Status StoreOne() override { return store(1); }

  // The pull form: fills the buffer straight from the source. A source
  // that fills a whole chunk goes on in two stages: a second thread reads
  // and seals the next chunks while this one writes those before. All of
  // the container's state stays on this thread.
  Status fillFrom(Source& src) {
    for (;;) {
      if (Status st = usable(); !st) return st;
      auto n = src.Read(buf_.get() + fill_, chunkSize - fill_);
      if (!n) return fail(n.error());
      if (*n == 0) return Status::Ok();
      fill_ += std::min(*n, chunkSize - fill_);
      if (fill_ == chunkSize) {
        if (Status st = flushChunk(); !st) return st;
        break;
      }
    }
    return fillInStages(src);
  }
  std::function<void()> FlushLater() override {
    if (!usable() || k_ == 0) return {};
    auto f = core_->f.Duplicate();
    if (!f) return {};
    // Its own handle: the container may be closed meanwhile.
    auto own = std::make_shared<platform::File>(std::move(*f));
    return [own] { (void)own->Sync(); };
  }

  Result<Entry> Finish() override {
    if (Status st = Store(); !st) return st.error();
    // Store gave back every buffer.
    if (!buf_) nextBuffer();
    if (fill_ > 0 || k_ == 0) {
      if (Status st = flushChunk(); !st) return st.error();
    }
    Core& c = *core_;
    if (c.catalog.inBatch()) return finishInBatch();

    // writeIndex flushes the chunks before the index that names them, and
    // whatever a batch left pending goes into it.
    Entry e = record();
    if (Status st = c.catalog.append(e, pos_, [&] { return c.writeIndex(); }); !st) {
      // The chunks stay: an index write that failed half-way may have left
      // what is needed to mend the index beyond them.
      touched_ = false;
      return fail(st.error()).error();
    }
    done();
    return e;
  }

  void Abandon() override {
    if (state_ == State::Active) cutBack();
    if (state_ == State::Active || state_ == State::Failed) done();
  }

 private:
  enum class State { Active, Failed, Done };

  // Writes up to most of the chunks that wait, in their order.
  Status store(std::size_t most) {
    if (Status st = usable(); !st) return st;
    for (std::size_t written = 0; written < most; ++written) {
      Sealed next;
      std::optional<Error> sealErr;
      {
        strovo::MutexLock lk(m_);
        sealErr = sealErr_;
        if (!sealErr) {
          if (waiting_.empty()) return Status::Ok();
          next = std::move(waiting_.front());
          waiting_.pop_front();
        }
      }
      if (sealErr) return fail(*sealErr);
      Status st = writeSealed(next.data.get(), next.len);
      strovo::MutexLock lk(m_);
      if (!st) return st;  // failed: the spare buffers are gone
      spare_.push_back(std::move(next.data));
    }
    return Status::Ok();
  }

  Entry record() const {
    Entry e;
    e.ID = idHex_;
    e.Name = name_;
    e.Size = total_;
    e.Modified = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    e.Offset = start_;
    e.Nonce = npHex_;
    return e;
  }

  // In a batch the record joins the list in memory; Commit writes the index
  // and flushes. The index's text grows here, so a record that would not
  // fit is refused now, as a single add would be.
  Result<Entry> finishInBatch() {
    Entry e = record();
    if (Status st = core_->catalog.appendPending(e, pos_); !st) return fail(st.error()).error();
    done();
    return e;
  }

  EntryWriterImpl(std::shared_ptr<Core> core, AesGcm gcm, std::string_view name)
      : core_(std::move(core)), gcm_(std::move(gcm)), name_(name) {}

  // The writer's own state, which Take may read on its thread.
  Status takeUsable() {
    State s = state_.load(std::memory_order_acquire);
    if (s == State::Done) return Error("strovo: Schreibvorgang bereits beendet");
    if (s == State::Failed) return *err_;
    strovo::MutexLock lk(m_);
    if (sealErr_) return *sealErr_;
    return Status::Ok();
  }

  Status usable() {
    if (Status st = takeUsable(); !st) return st;
    if (core_->closed) return fail(closedError());
    return Status::Ok();
  }

  Status fail(Error e) {
    err_ = e;  // before the state, which Take reads
    state_.store(State::Failed, std::memory_order_release);
    cutBack();
    release();
    return e;
  }

  // The chunks of an entry that will never be indexed are dead bytes: the
  // file is cut back to where the entry began, so that a failed or
  // abandoned add (a full stick, a broken upload) costs no space. Nothing
  // indexed lies at or beyond the start: it was the end of the data.
  void cutBack() {
    if (core_->closed) return;
    core_->gathered.dropFrom(start_);
    if (!touched_) return;
    touched_ = false;
    // Never below a copy of the index that a failed write in place left.
    (void)core_->f.Truncate(std::max(start_, core_->copyEnd));
  }

  // Never while Take runs: buf_ is its.
  void done() {
    state_.store(State::Done, std::memory_order_release);
    release();
    buf_.reset();
  }

  // Gives up the writer place and the buffers that Take no longer touches.
  void release() {
    if (holding_) {
      core_->writer.release();
      holding_ = false;
    }
    strovo::MutexLock lk(m_);
    waiting_.clear();
    spare_.clear();
  }

  // A buffer for Take to fill: a spare one, or a new one while there are
  // fewer than kBuffers. False when all of them hold sealed chunks.
  bool nextBuffer() {
    {
      strovo::MutexLock lk(m_);
      if (!spare_.empty()) {
        buf_ = std::move(spare_.back());
        spare_.pop_back();
        return true;
      }
      if (buffers_ == kBuffers) return false;
      buffers_ += 1;
    }
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize + tagSize);
    return true;
  }

  // Seals the chunk in buf_ and writes it at once (nothing waits before it).
  Status flushChunk() {
    if (Status st = seal(buf_.get(), fill_, sealed_); !st) return fail(st.error());
    sealed_ += 1;
    std::size_t len = fill_;
    fill_ = 0;
    return writeSealed(buf_.get(), len);
  }

  // Seals the len bytes at data in place as chunk k; a tag follows them.
  Status seal(std::uint8_t* data, std::size_t len, std::uint64_t k) {
    auto nonce = chunkNonce(np_, k);
    auto ad = chunkAAD(id_, k);
    return gcm_.Seal(nonce, ByteView(data, len), ad, data);
  }

  // Writes the next chunk, sealed, of len bytes before its tag.
  Status writeSealed(const std::uint8_t* data, std::size_t len) {
    Core& c = *core_;
    const std::size_t sealed = len + tagSize;
    if (pos_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(sealed))
      return fail(Error("strovo: Container zu groß"));
    // An index write in place failed meanwhile and left its copy where the
    // next chunk would go: that copy is what opens the container if the
    // block in place was torn, so this add gives up instead.
    if (c.copyEnd > pos_)
      return fail(Error("strovo: Der Index konnte nicht geschrieben werden; die Datei wurde nicht gespeichert",
                        strovo::SysKind::DeviceIO));
    // In a batch a short chunk (a small file, the end of a larger one) is
    // gathered with the next ones and written with them: when full, before
    // a whole chunk, before the index and before any read. Whole chunks go
    // to the file at once, after what was gathered before them.
    const bool gather = c.catalog.inBatch() && len < chunkSize;
    if (!c.gathered.empty() && (!gather || !c.gathered.continuedBy(pos_, sealed))) {
      const std::int64_t from = c.gathered.at();
      // Bytes of this entry reach the file with them.
      if (pos_ > start_) touched_ = true;
      if (Status st = c.flushGathered(); !st) {
        // The file was cut back to from: only what lies below it is there.
        touched_ = from > start_;
        return fail(st.error());
      }
    }
    if (gather) {
      c.gathered.append(pos_, data, sealed);
    } else {
      touched_ = true;
      if (Status st = c.noteWrite(c.f.WriteAt(pos_, data, sealed)); !st) return fail(st.error());
    }
    pos_ += static_cast<std::int64_t>(sealed);
    c.writer.reached(pos_);
    // Let the disk work while the next chunks are encrypted, so that the
    // flush before the index finds little left to write. Only in large
    // steps: a hint per small file costs more than it saves. Gathered
    // bytes are handed over when they are written.
    if (!gather && pos_ - writebackFrom_ >= kWritebackStep) {
      core_->f.StartWriteback(writebackFrom_, pos_ - writebackFrom_);
      writebackFrom_ = pos_;
    }
    total_ += static_cast<std::int64_t>(len);
    k_ += 1;
    return Status::Ok();
  }

  // The rest of the source after a whole first chunk. The second thread
  // reads whole chunks and seals them; a last, shorter chunk comes back
  // unsealed and waits in buf_ for Finish, as in the form above.
  Status fillInStages(Source& src) {
    // The buffers belong to this call while both threads run: a failure
    // here releases buf_, which the other thread may still be filling.
    std::unique_ptr<std::uint8_t[]> own[3] = {std::move(buf_)};
    for (std::size_t i = 1; i < 3; ++i) own[i] = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize + tagSize);
    std::uint8_t* const bufs[] = {own[0].get(), own[1].get(), own[2].get()};
    std::uint64_t sealing = k_;  // the index of the next chunk the second thread seals
    std::size_t tail = 0;        // the bytes of a last, shorter chunk
    std::uint8_t* tailBuf = nullptr;
    auto outcome = strovo::RunTwoStages(
        bufs, strovo::CallerRuns::Consumer,
        [&](std::uint8_t* buf) -> Result<std::size_t> {
          std::size_t got = 0;
          while (got < chunkSize) {
            auto n = src.Read(buf + got, chunkSize - got);
            if (!n) return n.error();
            if (*n == 0) break;
            got += std::min(*n, chunkSize - got);
          }
          if (got < chunkSize) {
            tail = got;
            tailBuf = buf;
            return std::size_t{0};
          }
          if (Status st = seal(buf, got, sealing); !st) return st.error();
          sealing += 1;
          return got;
        },
        [&](std::uint8_t* buf, std::size_t len) -> Status {
          if (Status st = usable(); !st) return st;
          return writeSealed(buf, len);
        });
    if (outcome.consumed) return *outcome.consumed;  // already failed
    if (outcome.produced) return fail(*outcome.produced);
    buf_ = std::move(own[0]);
    if (tail > 0 && tailBuf != buf_.get()) std::memcpy(buf_.get(), tailBuf, tail);
    fill_ = tail;
    sealed_ = k_;
    return Status::Ok();
  }

  std::shared_ptr<Core> core_;
  AesGcm gcm_;
  std::string name_;
  std::array<std::uint8_t, 16> id_{};
  std::array<std::uint8_t, 4> np_{};
  std::string idHex_, npHex_;
  // Take's side: the chunk being filled and the count of chunks sealed.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t fill_ = 0;
  std::uint64_t sealed_ = 0;
  // Guarded by m_: sealed chunks waiting for Store, buffers to fill again,
  // how many buffers there are, a failure of the sealing.
  struct Sealed {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t len = 0;
  };
  static constexpr std::size_t kBuffers = 3;
  mutable strovo::Mutex m_;
  std::deque<Sealed> waiting_ GUARDED_BY(m_);
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_ GUARDED_BY(m_);
  std::size_t buffers_ GUARDED_BY(m_) = 1;
  std::optional<Error> sealErr_ GUARDED_BY(m_);
  // The container's side.
  std::uint64_t k_ = 0;  // chunks written
  static constexpr std::int64_t kWritebackStep = 8 << 20;
  std::int64_t start_ = 0, pos_ = 0, total_ = 0;
  std::int64_t writebackFrom_ = 0;  // start of the bytes not yet handed to the disk
  std::atomic<State> state_ = State::Active;
  std::optional<Error> err_;
  bool holding_ = true;
  bool touched_ = false;  // something was written at or beyond start_
};

// ---- reading ---------------------------------------------------------------

class ChunkReaderImpl final : public ChunkReader {
 public:
  ChunkReaderImpl(std::shared_ptr<Core> core, Entry e, AesGcm gcm, ByteView id, ByteView np)
      : core_(std::move(core)), e_(std::move(e)), gcm_(std::move(gcm)) {
    std::memcpy(idRaw_.data(), id.data(), 16);
    std::memcpy(npRaw_.data(), np.data(), 4);
    total_ = chunkCount(e_.Size);
    core_->reading[e_.ID] += 1;
  }
  ~ChunkReaderImpl() override {
    auto it = core_->reading.find(e_.ID);
    if (it != core_->reading.end() && --it->second == 0) core_->reading.erase(it);
  }

  Status SeekTo(std::int64_t pos) override {
    if (pos < 0 || pos > std::max<std::int64_t>(e_.Size, 0)) return Error("strovo: Position au\u00dferhalb der Datei");
    if (err_) return *err_;
    auto p = static_cast<std::uint64_t>(pos);
    idx_ = std::min<std::uint64_t>(p / chunkSize, total_ - 1);
    skip_ = static_cast<std::size_t>(p - idx_ * chunkSize);
    bufStart_ = bufLen_ = 0;
    done_ = false;
    return Status::Ok();
  }

  Result<std::size_t> Read(std::uint8_t* dst, std::size_t len) override {
    if (len == 0) return std::size_t{0};
    if (bufLen_ > 0) return handOut(dst, len);
    if (err_) return *err_;
    if (done_ || idx_ >= total_) return std::size_t{0};
    if (core_->closed) return closedError();

    std::uint64_t before = idx_ * chunkSize;
    std::size_t L = chunkSize;
    if (idx_ == total_ - 1) {
      auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(e_.Size, 0));
      L = size > before ? static_cast<std::size_t>(size - before) : 0;
    }
    std::size_t stored = L + tagSize;
    // The entry's chunks may have been moved down since the last read (a
    // compaction between two reads): the record in the handle tells where
    // they are now. A deleted entry being read is never moved or reused.
    if (const Entry* now = core_->catalog.findAny(e_.ID)) e_.Offset = now->Offset;
    std::int64_t chunkStride = static_cast<std::int64_t>(chunkSize + tagSize);
    if (e_.Offset < 0 || idx_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / chunkStride) ||
        e_.Offset > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(idx_) * chunkStride)
      return corrupt();
    pos_ = e_.Offset + static_cast<std::int64_t>(idx_) * chunkStride;
    if (pos_ < 0 || pos_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(stored))
      return corrupt();
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize + tagSize);
    if (Status st = core_->flushGathered(); !st) return fail(st.error());
    auto n = core_->f.ReadAt(pos_, buf_.get(), stored);
    // A read error of the medium is told as the system tells it (a stick
    // pulled, a bad sector), not as damage; a file that ends early is.
    if (!n) return fail(n.error());
    if (*n != stored) return corrupt();

    auto nonce = chunkNonce(npRaw_, idx_);
    auto ad = chunkAAD(idRaw_, idx_);
    ByteView sealed(buf_.get(), stored);
    bool last = idx_ == total_ - 1;
    if (len >= L && skip_ == 0) {
      // The whole chunk fits: decrypt straight into the caller's buffer.
      if (!gcm_.Open(nonce, sealed, ad, dst)) {
        platform::SecureWipe(dst, L);
        return corrupt();
      }
      advance(stored, last);
      return L;
    }
    if (!gcm_.Open(nonce, sealed, ad, buf_.get())) {
      platform::SecureWipe(buf_.get(), L);
      return corrupt();
    }
    advance(stored, last);
    bufStart_ = std::min(skip_, L);
    bufLen_ = L - bufStart_;
    skip_ = 0;
    if (bufLen_ == 0) {
      if (done_ || idx_ >= total_) return std::size_t{0};
      return Read(dst, len);
    }
    return handOut(dst, len);
  }

 private:
  Result<std::size_t> handOut(std::uint8_t* dst, std::size_t len) {
    std::size_t n = std::min(len, bufLen_);
    std::memcpy(dst, buf_.get() + bufStart_, n);
    bufStart_ += n;
    bufLen_ -= n;
    return n;
  }

  void advance(std::size_t, bool last) {
    idx_ += 1;
    if (last) done_ = true;
  }

  // The stream stays ended with the first failure.
  Result<std::size_t> fail(Error e) {
    err_ = e;
    return e;
  }
  Result<std::size_t> corrupt() { return fail(ErrCorrupt); }

  std::shared_ptr<Core> core_;
  Entry e_;
  AesGcm gcm_;
  std::array<std::uint8_t, 16> idRaw_{};
  std::array<std::uint8_t, 4> npRaw_{};
  std::uint64_t total_ = 1, idx_ = 0;
  std::int64_t pos_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t bufStart_ = 0, bufLen_ = 0;
  std::size_t skip_ = 0;  // bytes of the next chunk that SeekTo passed over
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<EntryWriter>> beginAdd(const std::shared_ptr<Core>& core, std::string_view name) {
  auto w = EntryWriterImpl::New(core, name);
  if (!w) return w.error();
  return std::unique_ptr<EntryWriter>(std::move(*w));
}

Result<Entry> addFrom(const std::shared_ptr<Core>& core, std::string_view name, Source& src) {
  auto w = EntryWriterImpl::New(core, name);
  if (!w) return w.error();
  if (Status st = (*w)->fillFrom(src); !st) return st.error();
  return (*w)->Finish();
}

Status Core::takeFresh(std::span<std::uint8_t, 20> out) {
  if (freshUsed + out.size() > fresh.size()) {
    if (Status st = platform::RandomFill(fresh); !st) return st;
    freshUsed = 0;
  }
  std::memcpy(out.data(), fresh.data() + freshUsed, out.size());
  std::memset(fresh.data() + freshUsed, 0, out.size());  // handed out once only
  freshUsed += out.size();
  return Status::Ok();
}

Result<Vault::Opened> openReader(const std::shared_ptr<Core>& core, std::string_view id) {
  if (core->closed) return closedError();
  const Entry* found = core->catalog.findLive(id);
  if (!found) return ErrNotFound;
  auto idRaw = coding::HexDecode(found->ID);
  auto npRaw = coding::HexDecode(found->Nonce);
  if (!idRaw || idRaw->size() != 16 || !npRaw || npRaw->size() != 4) return ErrCorrupt;
  auto gcm = entryCipher(*core, found->ID);
  if (!gcm) return gcm.error();
  Vault::Opened o;
  o.entry = *found;
  o.stream = std::make_unique<ChunkReaderImpl>(core, *found, std::move(*gcm), *idRaw, *npRaw);
  return o;
}

Status deleteEntry(Core& core, std::string_view id) {
  if (core.closed) return closedError();
  if (!core.schreibbar() || core.mediumReadOnly()) return ErrReadOnly;
  // Pending records of a batch go into this index write; writeIndex
  // flushes their chunks first. If it fails, the index on disk still lists
  // the entry; so does the handle.
  return core.catalog.markDeleted(id, [&] { return core.writeIndex(); });
}

}  // namespace vault
