#include "unlock/server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>

#include "common/json.h"
#include "common/names.h"
#include "common/unicode.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/system.h"
#include "stick/stick.h"
#include "unlock/connection.h"
#include "unlock/locate.h"
#include "vault/format.h"
#include "unlock/multipart.h"
#include "unlock/ui_page.h"

namespace unlock {

namespace fs = std::filesystem;
using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

namespace {

// The library routes every request to this one path; the request's own
// path travels in kPathHeader and is routed by Server::Handle. Matching
// the library's patterns against a short fixed text keeps its regular
// expressions away from request paths of any length.
constexpr const char* kRouteKey = "/strovo";
constexpr const char* kPathHeader = "X-Strovo-Route-Path";
// The request's Content-Type, moved aside so that the library hands the
// raw body of a multipart upload to our own streaming parser.
constexpr const char* kTypeHeader = "X-Strovo-Route-Content-Type";

constexpr const char* kSealed = "Container ist versiegelt.";
constexpr const char* kNotInContainer = "Datei nicht im Container.";
constexpr const char* kBadUpload = "Ungültiger Upload.";
constexpr const char* kIncompleteUpload = "Upload unvollständig: die Datei ist nicht ganz angekommen.";

constexpr std::size_t kStreamPiece = 1 << 20;  // the engine's chunk size

void PlainText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void NotFound(Response& res) { PlainText(res, 404, "404 page not found"); }

// A refusal that reads nothing more of the request: the answer goes out at
// once and the connection is closed after it.
void Refuse(Response& res, int status, std::string_view text) {
  PlainText(res, status, text);
  res.set_header("Connection", "close");
  HttpServer::CloseAfterAnswer();
}

// Whether the Host header names this program's own address: 127.0.0.1 or
// localhost with the port it listens on. Anything else is a page that
// reached the port under a name of its own (DNS rebinding).
bool OwnHost(const Request& req) {
  std::string host = req.get_header_value("Host");
  std::string port = ":" + std::to_string(req.local_port);
  if (!host.ends_with(port)) return false;
  std::string_view name(host.data(), host.size() - port.size());
  return name == "127.0.0.1" || text::EqualFoldAscii(name, "localhost");
}

// Methods whose body the library hands to a handler as a stream; for the
// others it would read any body whole into memory first.
bool StreamsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void WriteJSON(Response& res, int status, std::string body) {
  res.status = status;
  body.push_back('\n');
  res.set_content(std::move(body), "application/json");
}

std::string ErrorJSON(std::string_view msg) {
  json::Writer w;
  w.BeginObject().Key("error").String(msg).EndObject();
  return w.take();
}

std::string OkJSON() { return "{\"ok\":true}"; }

std::string PathOf(const Request& req) {
  auto it = req.headers.find(kPathHeader);
  return it == req.headers.end() ? req.path : it->second;
}

// The rest of the body, read and dropped, so that the connection stays in
// step for its next request.
bool Drain(const ContentReader* body) {
  if (!body) return true;
  return (*body)([](const char*, std::size_t) { return true; });
}

// The path with "." and ".." elements and repeated slashes removed; a
// final slash is kept.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// s with every byte percent-encoded except ASCII letters, digits and the
// bytes in keep.
std::string PercentEscape(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A path as it may appear in a Location header: bytes outside the
// unreserved set and "/" percent-encoded.
std::string EscapePath(std::string_view p) { return PercentEscape(p, "-._~/"); }

void Redirect(const Request& req, Response& res, const std::string& to) {
  std::string loc = EscapePath(to);
  auto q = req.target.find('?');
  if (q != std::string::npos) loc += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", loc);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
  }
}



}  // namespace

// ---- helpers ---------------------------------------------------------------

void EndSignal::Raise() {
  {
    std::lock_guard<std::mutex> lk(m_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool EndSignal::Raised() const {
  std::lock_guard<std::mutex> lk(m_);
  return raised_;
}

void EndSignal::Wait() const {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return raised_; });
}

bool EndSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, d, [&] { return raised_; });
}

std::string UrlEscape(std::string_view name) { return PercentEscape(name, "-._"); }

strovo::Result<std::string> NewToken() {
  std::uint8_t raw[32];
  if (auto st = platform::RandomFill(raw, sizeof raw); !st) return st.error();
  std::string t = vault::hexEncode(strovo::ByteView(raw, sizeof raw));
  platform::SecureWipe(raw, sizeof raw);
  return t;
}

void FairMutex::lock() {
  std::unique_lock<std::mutex> lk(m_);
  const std::uint64_t ticket = next_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard<std::mutex> lk(m_);
    ++serving_;
  }
  cv_.notify_all();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(m_);
    ++active_;
  }
  auto run = [this](std::function<void()> f) {
    f();
    f = nullptr;  // the connection's state goes before the count drops
    std::lock_guard<std::mutex> lk(m_);
    --active_;
    cv_.notify_all();
  };
  try {
    std::thread(run, std::move(fn)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve this connection on the accepting thread
    // rather than drop it.
    run(std::move(fn));
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

// ---- server ----------------------------------------------------------------

Server::Server(fs::path path, std::string token, Durations d, std::function<Clock::time_point()> now)
    : path_(std::move(path)),
      token_(std::move(token)),
      d_(d),
      now_(std::move(now)),
      lastSeen_(now_()),
      lastMoved_(lastSeen_.time_since_epoch().count()) {}

void Server::moved() { lastMoved_.store(now_().time_since_epoch().count(), std::memory_order_relaxed); }

Server::~Server() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lk(sealMu_);
    tasks.swap(sealTasks_);
  }
  for (auto& t : tasks) t.join();
}

void Server::SetVault(std::unique_ptr<vault::Vault> v) {
  std::lock_guard<std::mutex> lk(mu_);
  v_ = std::move(v);
}

void Server::Register(httplib::Server& http) {
  http.new_task_queue = [] { return new ConnectionThreads; };
  http.set_socket_options([](socket_t s) { platform::ListenerSocketOptions(static_cast<std::uintptr_t>(s)); });
  // A transfer waits this long for a client that pauses: an upload for its
  // next bytes, a download for the client to take them. The header as a
  // whole is held to its own limit by HttpServer.
  {
    auto pause = std::chrono::duration_cast<std::chrono::microseconds>(d_.transferPause).count();
    http.set_read_timeout(static_cast<time_t>(pause / 1000000), static_cast<time_t>(pause % 1000000));
    http.set_write_timeout(static_cast<time_t>(pause / 1000000), static_cast<time_t>(pause % 1000000));
  }
  // The hook sees the request as const, but the object is the library's own
  // modifiable request of this connection (a local of its request loop);
  // the path and type are moved aside there before the library routes.
  http.set_pre_routing_handler([this](const Request& creq, Response& res) {
    HttpServer::HeaderDone();
    res.set_header("X-Frame-Options", "DENY");
    if (!OwnHost(creq)) {
      Refuse(res, 403, "bad host");
      return httplib::Server::HandlerResponse::Handled;
    }
    Request& req = const_cast<Request&>(creq);
    req.headers.erase(kPathHeader);
    req.headers.erase(kTypeHeader);
    req.headers.emplace(kPathHeader, req.path);
    req.path = kRouteKey;
    auto ct = req.headers.find("Content-Type");
    if (ct != req.headers.end()) {
      std::string type = ct->second;
      req.headers.erase("Content-Type");
      req.headers.emplace(kTypeHeader, type);
    }
    // A request with neither length nor chunks has no body (instead of
    // one that runs until the connection closes).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.headers.emplace("Content-Length", "0");
    }
    // The download route answers a Range header itself (from the header);
    // the library would read the whole content to cut it.
    req.ranges.clear();
    if (!StreamsBody(req.method) && req.get_header_value("Content-Length") != "0") {
      // A body where none belongs would be read whole into memory: the
      // request is answered without it, and the connection closed.
      Handle(req, res, nullptr);
      res.set_header("Connection", "close");
      HttpServer::CloseAfterAnswer();
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [this](const Request& req, Response& res) { Handle(req, res, nullptr); };
  auto withBody = [this](const Request& req, Response& res, const ContentReader& body) { Handle(req, res, &body); };
  http.Get(kRouteKey, plain);  // HEAD as well
  http.Options(kRouteKey, plain);
  http.Post(kRouteKey, withBody);
  http.Put(kRouteKey, withBody);
  http.Patch(kRouteKey, withBody);
  http.Delete(kRouteKey, withBody);
}

void Server::Handle(const Request& req, Response& res, const ContentReader* body) {
  const std::string path = PathOf(req);
  using H = void (Server::*)(const Request&, Response&, const ContentReader*);
  struct Route {
    const char* path;
    bool subtree;
    bool guarded;
    H h;
  };
  static const Route routes[] = {
      {"/api/info", false, false, &Server::handleInfo},
      {"/logo.png", false, false, &Server::handleLogo},
      {"/api/unlock", false, true, &Server::handleUnlock},
      {"/api/files", false, true, &Server::handleFiles},
      {"/api/file/", true, true, &Server::handleDownload},
      {"/api/upload", false, true, &Server::handleUpload},
      {"/api/delete/", true, true, &Server::handleDelete},
      {"/api/lock", false, true, &Server::handleLock},
      {"/api/view/", true, true, &Server::handleViewLink},
      {"/view/", true, false, &Server::handleView},
      {"/api/compact", false, true, &Server::handleCompact},
  };

  // The unlock and upload routes read the body themselves (the guard does
  // when it refuses); every other body is read and dropped, so that the
  // connection stays in step.
  bool consumed = false;
  std::string clean = CleanPath(path);
  if (clean != path) {
    Redirect(req, res, clean);
  } else {
    const Route* match = nullptr;
    bool redirected = false;
    for (const auto& r : routes) {
      if (r.subtree ? path.starts_with(r.path) : path == r.path) {
        match = &r;
        break;
      }
      // A subtree named without its final slash is sent to the subtree.
      if (r.subtree && path + "/" == r.path) {
        Redirect(req, res, r.path);
        redirected = true;
        break;
      }
    }
    if (redirected) {
    } else if (!match) {
      handleUI(req, res, nullptr);
    } else if (match->guarded) {
      // A refused request's body is never read: the connection closes.
      consumed = !guard(req, res, body, match->h) || match->h == &Server::handleUnlock ||
                 match->h == &Server::handleUpload;
    } else {
      (this->*(match->h))(req, res, nullptr);
    }
  }
  if (!consumed) Drain(body);
}

bool Server::guard(const Request& req, Response& res, const ContentReader* body,
                   void (Server::*h)(const Request&, Response&, const ContentReader*)) {
  std::string presented = req.get_header_value("X-TK-Token");
  if (presented.empty()) presented = req.get_param_value("t");
  bool ok = platform::ConstantTimeEqual(strovo::AsBytes(presented), strovo::AsBytes(token_));
  if (!ok) {
    Refuse(res, 401, "unauthorized");
    return false;
  }
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && !origin.starts_with("http://127.0.0.1:")) {
    Refuse(res, 403, "bad origin");
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastSeen_ = now_();
  }
  (this->*h)(req, res, body);
  moved();  // the end of the request counts as well (a download's body goes on moving)
  return true;
}

vault::Vault* Server::locked(Response& res) {
  std::lock_guard<std::mutex> lk(mu_);
  if (v_) return v_.get();
  WriteJSON(res, 401, ErrorJSON(kSealed));
  return nullptr;
}

void Server::handleUI(const Request& req, Response& res, const ContentReader*) {
  if (PathOf(req) != "/") {
    NotFound(res);
    return;
  }
  res.status = 200;
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  res.set_content(std::string(UiHtml()), "text/html; charset=utf-8");
}

void Server::handleLogo(const Request&, Response& res, const ContentReader*) {
  auto data = stick::ReadWholeFile(path_.parent_path() / stick::kLogoFile);
  if (!data) {
    NotFound(res);
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(*data), "image/png");
}

void Server::handleInfo(const Request&, Response& res, const ContentReader*) {
  vault::PeekInfo peek = vault::Peek(path_);
  bool unlocked = false;
  std::optional<bool> readonly;
  {
    std::lock_guard<std::mutex> lk(mu_);
    unlocked = v_ != nullptr;
  }
  // Whether the stick takes writes (an extension of the specified members):
  // on a write-protected medium failed attempts are not counted and
  // nothing can be changed, which the page tells.
  bool mediumReadOnly = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (v_) readonly = v_->ReadOnly();
    if (v_) mediumReadOnly = v_->MediumReadOnly();
  }
  if (!unlocked) mediumReadOnly = !platform::CanWrite(path_);
  // Keys in byte order, as for any map written as JSON.
  std::map<std::string, std::function<void(json::Writer&)>> members;
  members["uuid"] = [&](json::Writer& w) { w.String(peek.uuid); };
  members["tries"] = [&](json::Writer& w) { w.Int(peek.failCount); };
  members["max"] = [&](json::Writer& w) { w.Int(peek.failMax); };
  members["unlocked"] = [&](json::Writer& w) { w.Bool(unlocked); };
  if (readonly) members["readonly"] = [&](json::Writer& w) { w.Bool(*readonly); };

  // Without a readable notice none of its four members is sent.
  if (auto notice = stick::ReadNotice(path_.parent_path() / stick::kNoticeFile)) {
    for (const char* k : {"owner", "notice", "brand"}) {
      std::string v = notice->count(k) ? notice->at(k) : "";
      members[k] = [v](json::Writer& w) { w.String(v); };
    }
    bool logo = notice->count("logo") && !notice->at("logo").empty();
    members["logo"] = [logo](json::Writer& w) { w.Bool(logo); };
  }
  json::Writer w;
  w.BeginObject();
  for (auto& [k, write] : members) {
    w.Key(k);
    write(w);
  }
  // Added after the members above, so that their order stays as it was:
  // what reaching the limit does, so that the page can warn before the
  // last attempt ("erase": nothing opens the stick again; "lock": only the
  // recovery key or the company key still open it).
  w.Key("action").String(peek.failAction == vault::FailActionLock ? "lock" : "erase");
  w.Key("medium_readonly").Bool(mediumReadOnly);
  // Beyond the members above: the free space of the medium, and while
  // unlocked the space that deleted files hold (what "Speicher freigeben"
  // gives back) and the progress of a compaction under way.
  fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  if (const platform::MediumRoom room = platform::RoomOn(folder); room.free >= 0) w.Key("free").Int(room.free);
  if (unlocked) {
    std::optional<vault::SpaceInfo> usage;
    {
      std::lock_guard<FairMutex> op(opMu_);
      std::lock_guard<std::mutex> lk(mu_);
      if (v_ && !closing_.load()) {
        if (auto u = v_->Space()) usage = *u;
      }
    }
    if (usage) w.Key("deleted").Int(usage->reclaimable);
    if (compacting_.load()) {
      w.Key("compacting").BeginObject();
      w.Key("copied").Int(compactCopied_.load());
      w.Key("planned").Int(compactPlanned_.load());
      w.EndObject();
    }
  }
  w.EndObject();
  WriteJSON(res, 200, w.take());
}

namespace {

// Takes the member "secret" of the top-level JSON object from the parser's
// events (its name in any letter case; the last one given counts; a value
// other than a text counts as empty), so that no document holds a copy of
// it. The parser's buffer for the text is wiped as soon as it is copied.
class SecretMember {
 public:
  using json = nlohmann::json;

  explicit SecretMember(std::string& secret) : secret_(secret) {}

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(json::number_integer_t) { return value(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
  bool string(json::string_t& text) {
    bool r = value(&text);
    platform::SecureWipe(text.data(), text.size());
    return r;
  }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    // Members of the top-level object only.
    pending_ = depth_ == 1 && text::EqualFoldAscii(name, "secret");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value(const std::string* text) {
    if (!pending_) return true;
    pending_ = false;
    platform::SecureWipe(secret_.data(), secret_.size());
    secret_.clear();
    if (text) platform::AppendWiped(secret_, text->data(), text->size());
    return true;
  }

  std::string& secret_;
  int depth_ = 0;
  bool pending_ = false;
};

}  // namespace

void Server::handleUnlock(const Request&, Response& res, const ContentReader* body) {
  // The body and the secret are ours: wiped whichever way this ends. The
  // body is read straight into a buffer that is wiped whenever it grows.
  std::string text, secret;
  platform::WipeOnExit wipe(text, secret);
  if (body) {
    (*body)([&](const char* data, std::size_t n) {
      platform::AppendWiped(text, data, n);
      return true;
    });
  }
  {
    SecretMember member(secret);
    // The whole body must be one JSON text; anything else gives no secret.
    if (!nlohmann::json::sax_parse(text, &member)) {
      platform::SecureWipe(secret.data(), secret.size());
      secret.clear();
    }
  }
  platform::SecureWipe(text.data(), text.size());

  std::lock_guard<std::mutex> lk(mu_);
  if (strovo::Status st = unlockLocked(secret); !st) {
    WriteJSON(res, 401, ErrorJSON(UserError(st.error())));
  } else {
    WriteJSON(res, 200, OkJSON());
  }
}

void Server::SetClaim(platform::File claimed) { claim_ = std::move(claimed); }

strovo::Status Server::Unlock(std::string_view secret) {
  std::lock_guard<std::mutex> lk(mu_);
  return unlockLocked(secret);
}

strovo::Status Server::unlockLocked(std::string_view secret) {
  if (v_) return strovo::Status::Ok();  // open already: no new attempt
  // Through the run's claim when it has one (the program that holds a
  // stick keeps it from start to end); otherwise the attempt claims the
  // file itself and fails while another program holds it.
  auto v = claim_.is_open() ? vault::OpenClaimed(claim_, secret, true) : vault::Open(path_, secret, true);
  if (!v) return v.error();
  v_ = std::move(*v);
  return strovo::Status::Ok();
}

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
  std::string id = PathOf(req).substr(std::string_view("/api/file/").size());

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

namespace {

// Hands the file parts of an upload to the engine as they arrive. The
// container lock is taken for each piece, so that downloads and lists go on
// while a file comes in; the place of the one file being added is held for
// the whole part.
class UploadSink : public MultipartSink {
 public:
  UploadSink(vault::Vault& v, FairMutex& opMu, std::mutex& addMu, const std::atomic<bool>& closing)
      : v_(v), opMu_(opMu), addMu_(addMu), closing_(closing) {}
  ~UploadSink() override { Abandon(); }

  bool PartBegin(const std::optional<std::string>& fileName) override {
    skipping_ = true;
    if (!fileName || fileName->empty()) return true;
    std::string name = BaseName(*fileName);
    if (name.empty()) return true;
    if (auto why = names::StoredNameProblem(name)) {
      refusedName_ = true;
      return fail(strovo::Error(names::RefusalMessage(name, *why)));
    }
    add_ = std::unique_lock<std::mutex>(addMu_);
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
    auto w = v_.BeginAdd(name);
    if (!w) return fail(w.error());
    writer_ = std::move(*w);
    skipping_ = false;
    return true;
  }

  bool PartData(std::string_view data) override {
    if (skipping_) return true;
    std::lock_guard<FairMutex> op(opMu_);
    if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
    if (auto st = writer_->Write(strovo::AsBytes(data)); !st) return fail(st.error());
    return true;
  }

  bool PartEnd() override {
    if (skipping_) return true;
    strovo::Result<vault::Entry> e = strovo::Error("");
    {
      std::lock_guard<FairMutex> op(opMu_);
      if (closing_.load()) return fail(strovo::Error("Programm wird beendet."));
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
    if (writer_) {
      std::lock_guard<FairMutex> op(opMu_);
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
  bool fail(strovo::Error e) {
    failure_ = std::move(e);
    skipping_ = true;
    if (writer_) {
      writer_->Abandon();  // the caller holds the container lock
      writer_.reset();
    }
    if (add_.owns_lock()) add_.unlock();
    return false;
  }

  vault::Vault& v_;
  FairMutex& opMu_;
  std::mutex& addMu_;
  const std::atomic<bool>& closing_;
  std::unique_lock<std::mutex> add_;
  std::unique_ptr<vault::EntryWriter> writer_;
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

void Server::handleDelete(const Request& req, Response& res, const ContentReader*) {
  vault::Vault* v = locked(res);
  if (!v) return;
  std::string id = PathOf(req).substr(std::string_view("/api/delete/").size());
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

void Server::handleLock(const Request&, Response& res, const ContentReader*) {
  WriteJSON(res, 200, OkJSON());
  std::lock_guard<std::mutex> lk(sealMu_);
  sealTasks_.emplace_back([this] {
    std::this_thread::sleep_for(d_.sealDelay);
    done_.Raise();
  });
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
  std::string id = PathOf(req).substr(std::string_view("/api/view/").size());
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
    std::lock_guard<std::mutex> lk(viewMu_);
    views_[*ticket] = id;
    viewOrder_.push_back(*ticket);
    if (viewOrder_.size() > kMaxViews) {
      views_.erase(viewOrder_.front());
      viewOrder_.pop_front();
    }
  }
  res.status = 303;
  res.set_header("Location", "/view/" + *ticket + "/" + UrlEscape(entry->Name));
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
  std::string rest = PathOf(req).substr(std::string_view("/view/").size());
  std::string ticket = rest.substr(0, rest.find('/'));
  std::string id;
  {
    std::lock_guard<std::mutex> lk(viewMu_);
    auto it = views_.find(ticket);
    if (it != views_.end()) id = it->second;
  }
  if (id.empty()) {
    NotFound(res);
    return;
  }
  vault::Vault* v = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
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
  inner.headers.emplace(kPathHeader, "/api/file/" + id);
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

bool Server::Idle() {
  std::lock_guard<std::mutex> lk(mu_);
  Clock::time_point moved{Clock::duration(lastMoved_.load(std::memory_order_relaxed))};
  return v_ && now_() - std::max(lastSeen_, moved) > d_.idleLimit;
}

void Server::WatchIdle() {
  for (;;) {
    if (done_.WaitFor(d_.tick)) return;
    if (Idle()) {
      done_.Raise();
      return;
    }
  }
}

void Server::Shutdown() {
  closing_.store(true);
  std::lock_guard<FairMutex> op(opMu_);
  std::lock_guard<std::mutex> lk(mu_);
  if (v_) (void)v_->Close();
}

}  // namespace unlock
