// The committed files: the list, downloads (with ranges), deletes, the
// compaction, and view links.
#include "unlock/server.h"

#include <algorithm>

#include "common/json.h"
#include "unlock/server_internal.h"
#include "vault/format.h"

namespace unlock {

void Server::handleFiles(const Request&, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::vector<vault::Entry> entries;
  {
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) return WriteJSON(res, 401, ErrorJSON(kSealed));
    entries = v->List();
  }
  json::Writer w;
  w.BeginArray();
  for (const auto& e : entries) vault::WriteEntry(w, e);  // List holds no deleted entries
  w.EndArray();
  WriteJSON(res, 200, w.take());
}

namespace {

// The one byte range of a "Range: bytes=..." header over an entry of size
// bytes: first and last byte. nullopt when the header is absent or not one
// plain range (then the whole entry is sent); an empty range (first past
// the end) when it cannot be satisfied.
struct ByteRange {
  std::int64_t first = 0, last = -1;
  bool satisfiable() const { return first <= last; }
};
std::optional<ByteRange> ParseRange(const std::string& header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view wanted = std::string_view(header).substr(kUnit.size());
  while (!wanted.empty() && wanted.front() == ' ') wanted.remove_prefix(1);
  while (!wanted.empty() && wanted.back() == ' ') wanted.remove_suffix(1);
  auto dash = wanted.find('-');
  if (dash == std::string_view::npos || wanted.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::int64_t> {
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  std::string_view a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {  // the last b bytes
    auto n = number(b);
    if (!n) return std::nullopt;
    r.first = std::max<std::int64_t>(0, size - *n);
    r.last = *n == 0 ? -1 : size - 1;
    if (*n == 0) r.first = size;
    return r;
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  r.first = *first;
  r.last = size - 1;
  if (!b.empty()) {
    auto last = number(b);
    if (!last || *last < *first) return std::nullopt;
    r.last = std::min(*last, size - 1);
  }
  if (r.first >= size) r.last = -1;
  return r;
}

}  // namespace

void Server::handleDownload(const Request& req, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::string id = PathOf(req).substr(kFileRoute.size());

  struct Download {
    std::unique_ptr<vault::ChunkReader> stream;
    std::vector<char> buf;
  };
  auto d = std::make_shared<Download>();
  // The container lock is taken for each chunk, never while the client is
  // waited for.
  std::unique_lock<FairMutex> op(opMu_);
  if (closing_.load()) return WriteJSON(res, 401, ErrorJSON(kSealed));
  auto opened = v->Reader(id);
  if (!opened) {
    op.unlock();
    WriteJSON(res, 404, ErrorJSON(kNotInContainer));
    return;
  }
  const vault::Entry entry = opened->entry;
  d->stream = std::move(opened->stream);
  std::int64_t from = 0, length = std::max<std::int64_t>(entry.Size, 0);
  res.status = 200;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + UrlEscape(entry.Name));
  if (auto range = ParseRange(req.get_header_value("Range"), length)) {
    if (!range->satisfiable()) {
      d->stream.reset();
      op.unlock();
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(length));
      res.set_content("", "application/octet-stream");
      return;
    }
    if (auto st = d->stream->SeekTo(range->first); !st) {
      d->stream.reset();
      op.unlock();
      WriteJSON(res, 404, ErrorJSON(kNotInContainer));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                        "/" + std::to_string(length));
    from = range->first;
    length = range->last - range->first + 1;
  }
  (void)from;
  if (length <= 0) {
    d->stream.reset();
    op.unlock();
    res.set_content("", "application/octet-stream");
    return;
  }
  op.unlock();
  d->buf.resize(kStreamPiece);
  // The stream goes with the answer: the releaser runs when the answer is
  // done with, sent in full or not.
  res.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [this, d](std::size_t, std::size_t want, DataSink& sink) {
        strovo::Result<std::size_t> n = std::size_t{0};
        {
          std::lock_guard<FairMutex> op(opMu_);
          if (closing_.load()) return false;
          n = d->stream->Read(reinterpret_cast<std::uint8_t*>(d->buf.data()), std::min(want, d->buf.size()));
        }
        // A damaged chunk or a read error ends the body early; the client
        // sees fewer bytes than announced.
        if (!n.ok() || *n == 0) return false;
        if (!sink.write(d->buf.data(), *n)) return false;
        moved();
        return true;
      },
      [this, d](bool) {
        moved();
        std::lock_guard<FairMutex> op(opMu_);
        d->stream.reset();
      });
}

void Server::handleDelete(const Request& req, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::string id = PathOf(req).substr(kDeleteRoute.size());
  strovo::Status st;
  {
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) return WriteJSON(res, 401, ErrorJSON(kSealed));
    st = v->Delete(id);
  }
  if (!st) {
    WriteJSON(res, 404, ErrorJSON(st.error().message()));
    return;
  }
  WriteJSON(res, 200, OkJSON());
}

void Server::handleCompact(const Request&, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::unique_ptr<vault::Compaction> c;
  {
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) return WriteJSON(res, 401, ErrorJSON(kSealed));
    auto begun = v->BeginCompact();
    if (!begun) return WriteJSON(res, begun.error().is(vault::ErrReadOnly) ? 403 : 409, ErrorJSON(begun.error().message()));
    c = std::move(*begun);
    compactCopied_.store(0);
    compactPlanned_.store(c->Planned());
    compacting_.store(true);
  }
  // One step at a time under the lock: downloads, lists and uploads go on
  // between the steps.
  std::optional<strovo::Error> failure;
  std::int64_t freed = 0;
  for (;;) {
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) {
      failure = strovo::Error("Programm wird beendet.");
      break;
    }
    auto more = c->Step();
    compactCopied_.store(c->Copied());
    compactPlanned_.store(c->Planned());
    if (!more) {
      failure = more.error();
      break;
    }
    if (!*more) break;
  }
  {
    std::lock_guard<FairMutex> op(opMu_);
    freed = c->Freed();
    c.reset();
    compacting_.store(false);
  }
  if (failure) return WriteJSON(res, 500, ErrorJSON(failure->message()));
  json::Writer w;
  w.BeginObject().Key("ok").Bool(true).Key("freed").Int(freed).EndObject();
  WriteJSON(res, 200, w.take());
}

namespace {

// The files a browser shows by itself and that are offered for viewing:
// images, PDF and plain text, told by the name's ending. Anything else is
// only downloaded.
std::optional<std::string> ViewType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> types[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},      {"bmp", "image/bmp"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
  };
  for (auto& [e, type] : types) {
    if (ext == e) return std::string(type);
  }
  return std::nullopt;
}

constexpr std::size_t kMaxViews = 1024;

// A viewed file runs in a sandbox of its own: no script, no plugin, an
// origin of its own (so no access to the page or the API), nothing loaded
// from elsewhere.
constexpr const char* kViewPolicy = "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'";

}  // namespace

// "/api/view/" + ID: a view address for the entry, given as a redirect so
// that the page can open it in a tab of its own with a plain link. The
// address holds a ticket for this one entry instead of the access token.
void Server::handleViewLink(const Request& req, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::string id = PathOf(req).substr(kViewLinkRoute.size());
  std::optional<vault::Entry> entry;
  {
    std::lock_guard<FairMutex> op(opMu_);
    for (auto& e : v->List()) {
      if (e.ID == id) entry = e;
    }
  }
  if (!entry || !ViewType(entry->Name)) {
    WriteJSON(res, 404, ErrorJSON(kNotInContainer));
    return;
  }
  auto ticket = NewToken();
  if (!ticket) {
    WriteJSON(res, 500, ErrorJSON(ticket.error().message()));
    return;
  }
  {
    strovo::MutexLock lk(viewMu_);
    views_[*ticket] = id;
    viewOrder_.push_back(*ticket);
    if (viewOrder_.size() > kMaxViews) {
      views_.erase(viewOrder_.front());
      viewOrder_.pop_front();
    }
  }
  res.status = 303;
  res.set_header("Location", std::string(kViewRoute) + *ticket + "/" + UrlEscape(entry->Name));
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

// "/view/" + ticket + "/" + name: the entry shown in the browser, under a
// policy that keeps it from reaching anything.
void Server::handleView(const Request& req, Response& res, const ContentReader*) {
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && !origin.starts_with("http://127.0.0.1:")) {
    PlainText(res, 403, "bad origin");
    return;
  }
  std::string rest = PathOf(req).substr(kViewRoute.size());
  std::string ticket = rest.substr(0, rest.find('/'));
  std::string id;
  {
    strovo::MutexLock lk(viewMu_);
    auto it = views_.find(ticket);
    if (it != views_.end()) id = it->second;
  }
  if (id.empty()) {
    NotFound(res);
    return;
  }
  vault::Vault* v = nullptr;
  {
    strovo::MutexLock lk(mu_);
    lastSeen_ = now_();
    v = v_.get();
  }
  // The name first: the download below takes the container lock itself.
  std::string name;
  if (v) {
    std::lock_guard<FairMutex> op(opMu_);
    for (auto& e : v->List()) {
      if (e.ID == id) name = e.Name;
    }
  }
  // The entry is sent as a download is; only the headers differ.
  Request inner = req;
  inner.headers.erase(kPathHeader);
  inner.headers.emplace(kPathHeader, std::string(kFileRoute) + id);
  handleDownload(inner, res, nullptr);
  if (res.status != 200 && res.status != 206) return;
  auto type = ViewType(name);
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Disposition");
  res.set_header("Content-Type", type ? *type : "application/octet-stream");
  res.set_header("Content-Disposition", std::string(type ? "inline" : "attachment") +
                                            "; filename*=UTF-8''" + UrlEscape(name));
  res.set_header("Content-Security-Policy", kViewPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace unlock
