// Compaction: the space of deleted entries (and bytes that belong to no
// entry) is given back by moving live entries' chunks down and cutting the
// file shorter.
//
// A chunk is bound to its entry's ID and its number, not to its place, so
// an entry's chunks can be copied anywhere as they are, as raw bytes. The
// moves go in rounds: a round copies whole entries into space that neither
// the index on disk nor the new one gives to any entry (never onto the old
// place of another move of the same round), and then writes the index that
// names the new places once; that write flushes the copies before the
// block in place changes. So whenever the process dies, the index on disk
// names intact chunks for every entry: the old places until the index is
// written, the new ones after. Space is freed only by cutting the file
// after such an index write. A round holds many moves, so that the flushes
// and index writes are few and the disk writes large runs.
//
// The moves: the lowest gap between entries is filled with the highest
// entries that fit into it. When none fits, the entry right above the gap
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
  out.reserve(c.catalog.entries().size());
  for (const Entry& e : c.catalog.entries()) {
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
    if (!finished_ && !core_->closed) abandonRound();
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
    if (!round_) {
      auto planned = plan();
      if (!planned) return planned.error();
      if (!*planned) {
        finished_ = true;
        c.compacting = false;
        return false;
      }
      return true;
    }
    if (round_->next < round_->moves.size()) return copyPiece();
    return commit();
  }

  std::int64_t Copied() const override { return copied_; }
  std::int64_t Planned() const override { return std::max(planned_, copied_); }
  std::int64_t Freed() const override { return std::max<std::int64_t>(0, startSize_ - lastSize_); }

 private:
  struct Move {
    std::string id;
    std::int64_t src = 0, dst = 0, len = 0;
    bool dropped = false;  // its source could not be read whole
  };
  // The moves that one index write makes final. Their copies go only into
  // space that neither the index on disk nor the one after the round names,
  // and no copy lands on another move's source: that stays named until the
  // index write.
  struct Round {
    std::vector<Move> moves;
    std::size_t next = 0;         // the move being copied
    std::int64_t done = 0;        // bytes of it copied
    std::int64_t hinted = 0;      // bytes of it handed to the disk
    bool beyondEnd = false;       // its one move is a copy beyond the end of the data
    std::int64_t dataEndBefore = 0;
  };

  // The end of the last occupied range, and never below a copy of the
  // index that is still needed.
  std::int64_t topOf(const std::vector<Span>& spans) const {
    std::int64_t top = std::max(dataStart, core_->copyEnd);
    for (const Span& s : spans) top = std::max(top, s.end);
    return top;
  }

  // Cuts the file to the end of the last occupied range when nothing is
  // written beyond it.
  Status cut() {
    Core& c = *core_;
    if (c.writer.active() || round_) return Status::Ok();
    auto size = c.f.Size();
    if (!size) return size.error();
    const std::int64_t top = topOf(occupied(c, *size, stuck_));
    if (*size > top) {
      if (Status st = c.f.Truncate(top); !st) return st;
      *size = top;
    }
    c.catalog.setDataEnd(top);
    lastSize_ = *size;
    return Status::Ok();
  }

  // Plans the next round; false when there is nothing left to move.
  //
  // Going up from the lowest gap, each gap is filled with the highest
  // entry that fits into what is left of it, until the round holds
  // kRoundBytes. A moved entry's old place counts as taken until the round
  // is over; the space it leaves is used by the next round. When no entry
  // fits a gap and the round is still empty, the entry right above it is
  // copied beyond the end of the data, alone in its round.
  Result<bool> plan() {
    Core& c = *core_;
    if (Status st = cut(); !st) return st.error();
    auto size = c.f.Size();
    if (!size) return size.error();
    auto spans = occupied(c, *size, stuck_);
    const std::int64_t top = topOf(spans);
    Round r;
    r.dataEndBefore = c.catalog.dataEnd();
    std::int64_t bytes = 0;
    std::vector<bool> taken(spans.size(), false);
    std::int64_t cursor = dataStart;
    for (std::size_t i = 0; i < spans.size() && bytes < kRoundBytes; ++i) {
      const Span& above = spans[i];
      while (above.off > cursor && bytes < kRoundBytes) {
        std::int64_t gap = above.off - cursor;
        std::size_t fill = spans.size();
        for (std::size_t j = spans.size(); j-- > i;) {
          const Span& s = spans[j];
          if (s.movable && !taken[j] && s.end - s.off <= gap) {
            fill = j;
            break;
          }
        }
        if (fill == spans.size()) break;
        const Span& s = spans[fill];
        taken[fill] = true;
        r.moves.push_back({s.e->ID, s.off, cursor, s.end - s.off});
        bytes += s.end - s.off;
        cursor += s.end - s.off;
      }
      if (above.off > cursor && r.moves.empty() && above.movable && !taken[i] && !c.writer.active() && !noRoom_) {
        // Beyond everything, including bytes an add may have left. The
        // copy's place is taken: an add that starts meanwhile goes after it.
        std::int64_t at = std::max({c.catalog.dataEnd(), top, dataStart});
        r.moves.push_back({above.e->ID, above.off, at, above.end - above.off});
        r.beyondEnd = true;
        c.catalog.setDataEnd(at + (above.end - above.off));
        break;
      }
      if (above.off > cursor && !r.moves.empty() && above.movable && !taken[i] && !c.writer.active() && !noRoom_) {
        // This gap needs a copy beyond the end: after this round's moves.
        break;
      }
      cursor = std::max(cursor, above.end);
    }
    if (r.moves.empty()) return false;
    round_ = std::move(r);
    return true;
  }

  Result<bool> copyPiece() {
    Core& c = *core_;
    Round& r = *round_;
    Move& m = r.moves[r.next];
    std::int64_t n = std::min(kPiece, m.len - r.done);
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kPiece));
    std::size_t got = 0;
    if (!r.beyondEnd) {
      // Into a gap: the system may copy inside the file without the bytes
      // passing through here.
      auto copied = c.f.CopyWithin(m.src + r.done, m.dst + r.done, static_cast<std::size_t>(n), buf_.get());
      if (!copied) return copied.error();
      got = *copied;
    } else {
      // Beyond the end a failed write means no room, not a failed
      // compaction, so reading and writing stay apart.
      auto read = c.f.ReadAt(m.src + r.done, buf_.get(), static_cast<std::size_t>(n));
      if (!read) return read.error();
      got = *read;
      if (got == static_cast<std::size_t>(n)) {
        if (Status st = c.noteWrite(c.f.WriteAt(m.dst + r.done, buf_.get(), got)); !st) {
          abandonRound();
          // Any other failure of the medium is reported, as in a gap.
          auto kind = st.error().kind();
          if (kind != strovo::SysKind::NoSpace && kind != strovo::SysKind::TooLarge) return st.error();
          // No room beyond the end (a full stick): gaps that only such a
          // copy could close stay; the others are still filled.
          noRoom_ = true;
          return true;
        }
      }
    }
    if (static_cast<std::int64_t>(got) != n) {
      // Shorter than its record says: left where it is.
      stuck_.insert(m.id);
      if (r.beyondEnd) {
        abandonRound();
        return true;
      }
      m.dropped = true;
      nextMove();
      return true;
    }
    r.done += n;
    copied_ += n;
    // Let the disk work while the rest is copied, so that the flush before
    // the index finds little left to write.
    if (r.done - r.hinted >= kWritebackStep || r.done == m.len) {
      c.f.StartWriteback(m.dst + r.hinted, r.done - r.hinted);
      r.hinted = r.done;
    }
    if (r.done == m.len) nextMove();
    return true;
  }

  void nextMove() {
    Round& r = *round_;
    r.next += 1;
    r.done = 0;
    r.hinted = 0;
  }

  Result<bool> commit() {
    Core& c = *core_;
    // Only the moves whose entry is still where the round found it: one
    // deleted meanwhile has its old place free anyway, its copy is not needed.
    std::vector<Catalog::Move> moves;
    for (const Move& m : round_->moves)
      if (!m.dropped) moves.push_back({m.id, m.src, m.dst});
    // The index write flushes the copies before it writes the block that
    // names them.
    auto applied = c.catalog.relocate(moves, [&] { return c.writeIndex(); });
    if (!applied || !*applied) {
      abandonRound();
      if (!applied) return applied.error();
      return true;
    }
    round_.reset();
    if (Status st = cut(); !st) return st.error();
    return true;
  }

  // Drops the round under way: the index still names the old places.
  void abandonRound() {
    if (!round_) return;
    Core& c = *core_;
    if (round_->beyondEnd && !c.writer.active()) {
      (void)c.f.Truncate(std::max(round_->moves.front().dst, c.copyEnd));
      c.catalog.setDataEnd(round_->dataEndBefore);
    }
    round_.reset();
  }

  // How much one round copies at most before its index write (one move may
  // be larger): each round costs a flush and a write of the index block,
  // and a kill loses at most one round's copying.
  static constexpr std::int64_t kRoundBytes = std::int64_t{64} << 20;
  static constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;

  std::shared_ptr<Core> core_;
  std::optional<Round> round_;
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
  if (Status st = core->flushGathered(); !st) return st.error();
  auto c = std::make_unique<CompactionImpl>(core);
  if (Status st = c->init(); !st) return st.error();
  return std::unique_ptr<Compaction>(std::move(c));
}

Result<SpaceInfo> spaceInfo(Core& core) {
  if (core.closed) return closedError();
  if (Status st = core.flushGathered(); !st) return st.error();
  auto size = core.f.Size();
  if (!size) return size.error();
  SpaceInfo s;
  s.fileSize = *size;
  std::int64_t used = 0;
  for (const Span& sp : occupied(core, *size, {})) used += sp.end - sp.off;
  // Bytes past the end of the data that an add is writing now are not
  // free; those left behind are.
  std::int64_t top = core.writer.active() ? std::min(*size, core.catalog.dataEnd()) : *size;
  s.reclaimable = std::max<std::int64_t>(0, top - dataStart - used);
  return s;
}

}  // namespace vault
