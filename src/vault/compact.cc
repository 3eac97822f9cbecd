// Compaction: the space of deleted entries (and bytes that belong to no
// entry) is given back by moving live entries' chunks down and cutting the
// file shorter.
//
// A chunk is bound to its entry's ID and its number, not to its place, so
// an entry's chunks can be copied anywhere as they are. Every move copies
// one whole entry into space that neither the index on disk nor the new
// one gives to any entry, flushes, and only then writes the index that
// names the new place. So whenever the process dies, the index on disk
// names intact chunks for every entry: the old place until the index is
// written, the new one after. Space is freed only by cutting the file
// after such an index write.
//
// The moves: the lowest gap between entries is filled with the highest
// entry that fits into it. When none fits, the entry right above the gap
// is first copied beyond the end of the data (the only step that needs
// free space on the medium, as much as that one entry) and then, as the
// highest entry, into the gap that has grown by its size. If the medium
// has no room for that, such gaps stay and the rest goes on.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vault/internal.h"

namespace vault {

namespace {

constexpr std::int64_t kPiece = static_cast<std::int64_t>(chunkSize + tagSize);

// The bytes an entry occupies in the data region, or -1 when its numbers
// make no sense.
std::int64_t storedSize(const Entry& e) {
  if (e.Size < 0) return -1;
  std::uint64_t n = chunkCount(e.Size);
  std::uint64_t s = static_cast<std::uint64_t>(e.Size) + n * tagSize;
  if (s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) return -1;
  return static_cast<std::int64_t>(s);
}

struct Span {
  std::int64_t off = 0, end = 0;
  const Entry* e = nullptr;
  bool movable = false;
};

// Every range that must stay as it is or be moved whole: live entries, and
// deleted ones that are being read. Sorted by offset.
std::vector<Span> occupied(Core& c, std::int64_t fileSize, const std::unordered_set<std::string>& stuck) {
  std::vector<Span> out;
  out.reserve(c.entries.size());
  for (const Entry& e : c.entries) {
    bool reading = c.reading.count(e.ID) > 0;
    if (e.Deleted && !reading) continue;
    std::int64_t len = storedSize(e);
    if (len < 0 || e.Offset < dataStart || e.Offset > std::numeric_limits<std::int64_t>::max() / 2) continue;
    Span s;
    s.off = e.Offset;
    s.end = e.Offset + len;
    s.e = &e;
    // A damaged record (its chunks run past the end of the file) stays
    // where it is, and so does an entry that is being read while deleted.
    s.movable = !e.Deleted && s.end <= fileSize && stuck.count(e.ID) == 0;
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.off < b.off; });
  return out;
}

class CompactionImpl final : public Compaction {
 public:
  explicit CompactionImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~CompactionImpl() override {
    if (!finished_ && !core_->closed) abandonMove();
    core_->compacting = false;
  }

  Status init() {
    auto size = core_->f.Size();
    if (!size) return size.error();
    startSize_ = *size;
    lastSize_ = *size;
    auto spans = occupied(*core_, *size, stuck_);
    std::int64_t cursor = dataStart;
    bool gap = false;
    for (const Span& s : spans) {
      if (s.off > cursor) gap = true;
      if (gap && s.movable) planned_ += s.end - s.off;
      cursor = std::max(cursor, s.end);
    }
    core_->compacting = true;
    return Status::Ok();
  }

  Result<bool> Step() override {
    Core& c = *core_;
    if (c.closed) return closedError();
    if (finished_) return false;
    if (!move_) {
      auto planned = plan();
      if (!planned) return planned.error();
      if (!*planned) {
        finished_ = true;
        c.compacting = false;
        return false;
      }
      return true;
    }
    Move& m = *move_;
    if (m.done < m.len) return copyPiece();
    return commit();
  }

  std::int64_t Copied() const override { return copied_; }
  std::int64_t Planned() const override { return std::max(planned_, copied_); }
  std::int64_t Freed() const override { return std::max<std::int64_t>(0, startSize_ - lastSize_); }

 private:
  struct Move {
    std::string id;
    std::int64_t src = 0, dst = 0, len = 0, done = 0;
    bool beyondEnd = false;        // a copy beyond the end of the data
    std::int64_t dataEndBefore = 0;
  };

  // Cuts the file to the end of the last occupied range when nothing is
  // written beyond it.
  Status cut() {
    Core& c = *core_;
    if (c.writerActive || move_) return Status::Ok();
    auto size = c.f.Size();
    if (!size) return size.error();
    auto spans = occupied(c, *size, stuck_);
    std::int64_t top = dataStart;
    for (const Span& s : spans) top = std::max(top, s.end);
    top = std::max(top, c.copyEnd);  // a copy of the index still needed
    if (*size > top) {
      if (Status st = c.f.Truncate(top); !st) return st;
      *size = top;
    }
    c.dataEnd = top;
    lastSize_ = *size;
    return Status::Ok();
  }

  // Picks the next move; false when there is none left.
  Result<bool> plan() {
    Core& c = *core_;
    if (Status st = cut(); !st) return st.error();
    auto size = c.f.Size();
    if (!size) return size.error();
    auto spans = occupied(c, *size, stuck_);
    std::int64_t top = dataStart;
    for (const Span& s : spans) top = std::max(top, s.end);
    top = std::max(top, c.copyEnd);  // a copy of the index still needed
    std::int64_t cursor = dataStart;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const Span& above = spans[i];
      if (above.off > cursor) {
        std::int64_t gap = above.off - cursor;
        const Span* fill = nullptr;
        for (std::size_t j = i; j < spans.size(); ++j) {
          const Span& s = spans[j];
          if (s.movable && s.end - s.off <= gap && (!fill || s.off > fill->off)) fill = &s;
        }
        if (fill) {
          start(*fill, cursor, false);
          return true;
        }
        if (above.movable && !c.writerActive && !noRoom_) {
          // Beyond everything, including bytes an add may have left.
          std::int64_t at = std::max({c.dataEnd, top, dataStart});
          start(above, at, true);
          return true;
        }
      }
      cursor = std::max(cursor, above.end);
    }
    return false;
  }

  void start(const Span& s, std::int64_t dst, bool beyondEnd) {
    Core& c = *core_;
    Move m;
    m.id = s.e->ID;
    m.src = s.off;
    m.dst = dst;
    m.len = s.end - s.off;
    m.beyondEnd = beyondEnd;
    m.dataEndBefore = c.dataEnd;
    // The copy's place is taken: an add that starts meanwhile goes after it.
    if (beyondEnd) c.dataEnd = dst + m.len;
    move_ = std::move(m);
  }

  Result<bool> copyPiece() {
    Core& c = *core_;
    Move& m = *move_;
    std::int64_t n = std::min(kPiece, m.len - m.done);
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kPiece));
    auto got = c.f.ReadAt(m.src + m.done, buf_.get(), static_cast<std::size_t>(n));
    if (!got) return got.error();
    if (static_cast<std::int64_t>(*got) != n) {
      // Shorter than its record says: left where it is.
      stuck_.insert(m.id);
      abandonMove();
      return true;
    }
    if (Status st = c.f.WriteAt(m.dst + m.done, buf_.get(), static_cast<std::size_t>(n)); !st) {
      if (!m.beyondEnd) return st.error();
      // No room beyond the end (a full stick): gaps that only such a copy
      // could close stay; the others are still filled.
      abandonMove();
      noRoom_ = true;
      return true;
    }
    m.done += n;
    copied_ += n;
    return true;
  }

  Result<bool> commit() {
    Core& c = *core_;
    Move m = *move_;
    Entry* e = nullptr;
    for (Entry& x : c.entries)
      if (x.ID == m.id && !x.Deleted) {
        e = &x;
        break;
      }
    if (!e || e->Offset != m.src) {
      // Deleted meanwhile: its old place is free anyway, the copy is not needed.
      abandonMove();
      return true;
    }
    // The copy reaches the disk before the index that names it.
    if (Status st = c.f.Sync(); !st) return st.error();
    e->Offset = m.dst;
    c.entriesChanged();
    c.jsonText.reset();
    if (Status st = c.writeIndex(); !st) {
      for (Entry& x : c.entries)
        if (x.ID == m.id) x.Offset = m.src;
      c.entriesChanged();
      abandonMove();
      return st.error();
    }
    if (Status st = c.f.Sync(); !st) return st.error();
    c.batchDirty = false;
    move_.reset();
    if (Status st = cut(); !st) return st.error();
    return true;
  }

  // Drops the move under way: the index still names the old place.
  void abandonMove() {
    if (!move_) return;
    Core& c = *core_;
    if (move_->beyondEnd) {
      if (!c.writerActive) {
        (void)c.f.Truncate(std::max(move_->dst, c.copyEnd));
        c.dataEnd = move_->dataEndBefore;
      }
    }
    move_.reset();
  }

  std::shared_ptr<Core> core_;
  std::optional<Move> move_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::unordered_set<std::string> stuck_;
  std::int64_t startSize_ = 0, lastSize_ = 0, copied_ = 0, planned_ = 0;
  bool finished_ = false;
  bool noRoom_ = false;
};

}  // namespace

Result<std::unique_ptr<Compaction>> beginCompact(const std::shared_ptr<Core>& core) {
  if (core->closed) return closedError();
  if (!core->schreibbar() || core->mediumReadOnly()) return ErrReadOnly;
  if (core->compacting) return Error("strovo: Speicher wird bereits freigegeben");
  auto c = std::make_unique<CompactionImpl>(core);
  if (Status st = c->init(); !st) return st.error();
  return std::unique_ptr<Compaction>(std::move(c));
}

Result<SpaceInfo> spaceInfo(Core& core) {
  if (core.closed) return closedError();
  auto size = core.f.Size();
  if (!size) return size.error();
  SpaceInfo s;
  s.fileSize = *size;
  std::int64_t used = 0;
  for (const Span& sp : occupied(core, *size, {})) used += sp.end - sp.off;
  // Bytes past the end of the data that an add is writing now are not
  // free; those left behind are.
  std::int64_t top = core.writerActive ? std::min(*size, core.dataEnd) : *size;
  s.reclaimable = std::max<std::int64_t>(0, top - dataStart - used);
  return s;
}

}  // namespace vault
