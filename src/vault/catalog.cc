// The open container's list of entries and every change of it.
#include <algorithm>

#include "vault/internal.h"

namespace vault {

void Catalog::changed(bool keepText) {
  liveByID_.clear();
  liveByIDBuilt_ = false;
  if (!keepText) text_.reset();
}

const Entry* Catalog::findLive(std::string_view id) {
  if (!liveByIDBuilt_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].Deleted) liveByID_.try_emplace(entries_[i].ID, i);
    liveByIDBuilt_ = true;
  }
  auto it = liveByID_.find(std::string(id));
  return it == liveByID_.end() ? nullptr : &entries_[it->second];
}

const Entry* Catalog::findAny(std::string_view id) {
  if (const Entry* e = findLive(id)) return e;
  for (const Entry& e : entries_)
    if (e.ID == id) return &e;
  return nullptr;
}

void Catalog::load(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  changed();
}

const std::string& Catalog::text(std::string& scratch) const {
  if (text_) return *text_;
  scratch = encodeIndex(entries_);
  return scratch;
}

Status Catalog::append(const Entry& e, std::int64_t end, const Write& write) {
  const std::int64_t oldEnd = dataEnd_;
  entries_.push_back(e);
  changed();
  dataEnd_ = end;
  if (Status st = write(); !st) {
    // The index on disk is the old one; so is this view of it. A failed
    // flush of gathered chunks may have unlisted the record already.
    if (!entries_.empty() && entries_.back().ID == e.ID && !entries_.back().Deleted) entries_.pop_back();
    changed();
    dataEnd_ = std::min(dataEnd_, oldEnd);
    return st;
  }
  return Status::Ok();
}

Status Catalog::appendPending(const Entry& e, std::int64_t end) {
  if (!text_) text_ = encodeIndex(entries_);
  std::string rec = encodeRecord(e);
  std::size_t len = entries_.empty() ? rec.size() + 2 : text_->size() + 1 + rec.size();
  if (!indexFits(len)) return indexFullError();
  if (entries_.empty()) {
    text_->assign(1, '[');
  } else {
    text_->back() = ',';  // in place of the closing bracket
  }
  text_->append(rec);
  text_->push_back(']');
  entries_.push_back(e);
  changed(/*keepText=*/true);
  dataEnd_ = end;
  pending_ = true;
  return Status::Ok();
}

Status Catalog::markDeleted(std::string_view id, const Write& write) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ID == id; });
  if (it == entries_.end()) return ErrNotFound;
  const std::size_t at = static_cast<std::size_t>(it - entries_.begin());
  Entry before = *it;
  it->Deleted = true;
  it->Name.clear();
  changed();
  if (Status st = write(); !st) {
    // The index on disk still lists the entry; so does this view. Records
    // unlisted meanwhile lay after it: a deleted record ends that.
    if (at < entries_.size()) entries_[at] = std::move(before);
    changed();
    return st;
  }
  return Status::Ok();
}

Result<bool> Catalog::relocate(const std::vector<Move>& moves, const Write& write) {
  // The first live entry with the ID, if it is still where the move found it.
  auto at = [&](const std::string& id, std::int64_t off) -> Entry* {
    for (Entry& x : entries_)
      if (x.ID == id && !x.Deleted) return x.Offset == off ? &x : nullptr;
    return nullptr;
  };
  std::vector<const Move*> applied;
  for (const Move& m : moves)
    if (Entry* x = at(m.id, m.from)) {
      x->Offset = m.to;
      applied.push_back(&m);
    }
  if (applied.empty()) return false;
  changed();
  if (Status st = write(); !st) {
    for (const Move* m : applied)
      if (Entry* x = at(m->id, m->to)) x->Offset = m->from;
    changed();
    return st.error();
  }
  return true;
}

void Catalog::dropFrom(std::int64_t at) {
  // The records written since the last index are the last ones, in the
  // order of their chunks.
  bool dropped = false;
  while (!entries_.empty() && !entries_.back().Deleted &&
         entries_.back().Offset + StoredSize(entries_.back().Size) > at) {
    entries_.pop_back();
    dropped = true;
  }
  if (dropped) changed();
  dataEnd_ = std::min(dataEnd_, at);
}

}  // namespace vault
