// The server's routes and their guard, and the helpers its pieces share.
#include "unlock/server.h"

#include "common/coding.h"
#include "common/json.h"
#include "common/unicode.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "unlock/connection.h"
#include "unlock/server_internal.h"

namespace unlock {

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
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(coding::kHexUpper[c >> 4]);
      out.push_back(coding::kHexUpper[c & 15]);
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

Server::Server(fs::path path, std::string token, Durations d, std::function<Clock::time_point()> now)
    : path_(std::move(path)),
      token_(std::move(token)),
      d_(d),
      now_(std::move(now)),
      lastSeen_(now_()),
      lastMoved_(lastSeen_.time_since_epoch().count()) {}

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
  enum Reach : bool { kExact = false, kSubtree = true };
  enum Access : bool { kOpen = false, kGuarded = true };
  // A route that reads its body itself; every other body is read and
  // dropped after the handler, so that the connection stays in step.
  enum Body : bool { kDropped = false, kReadByHandler = true };
  struct Route {
    std::string_view path;
    Reach reach;
    Access access;
    Body body;
    H h;
  };
  static const Route routes[] = {
      {"/api/info", kExact, kOpen, kDropped, &Server::handleInfo},
      {"/logo.png", kExact, kOpen, kDropped, &Server::handleLogo},
      {"/api/unlock", kExact, kGuarded, kReadByHandler, &Server::handleUnlock},
      {"/api/files", kExact, kGuarded, kDropped, &Server::handleFiles},
      {kFileRoute, kSubtree, kGuarded, kDropped, &Server::handleDownload},
      {"/api/upload", kExact, kGuarded, kReadByHandler, &Server::handleUpload},
      {kDeleteRoute, kSubtree, kGuarded, kDropped, &Server::handleDelete},
      {"/api/lock", kExact, kGuarded, kDropped, &Server::handleLock},
      {kViewLinkRoute, kSubtree, kGuarded, kDropped, &Server::handleViewLink},
      {kViewRoute, kSubtree, kOpen, kDropped, &Server::handleView},
      {"/api/compact", kExact, kGuarded, kDropped, &Server::handleCompact},
  };

  bool consumed = false;
  std::string clean = CleanPath(path);
  if (clean != path) {
    Redirect(req, res, clean);
  } else {
    const Route* match = nullptr;
    bool redirected = false;
    for (const auto& r : routes) {
      if (r.reach == kSubtree ? path.starts_with(r.path) : path == r.path) {
        match = &r;
        break;
      }
      // A subtree named without its final slash is sent to the subtree.
      if (r.reach == kSubtree && path + "/" == r.path) {
        Redirect(req, res, std::string(r.path));
        redirected = true;
        break;
      }
    }
    if (redirected) {
    } else if (!match) {
      handleUI(req, res, nullptr);
    } else if (match->access == kGuarded) {
      // A refused request's body is never read: the connection closes.
      consumed = !guard(req, res, body, match->h) || match->body == kReadByHandler;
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
    strovo::MutexLock lk(mu_);
    lastSeen_ = now_();
  }
  (this->*h)(req, res, body);
  moved();  // the end of the request counts as well (a download's body goes on moving)
  return true;
}

vault::Vault* Server::locked(Response& res) {
  strovo::MutexLock lk(mu_);
  if (v_) return v_.get();
  WriteJSON(res, 401, ErrorJSON(kSealed));
  return nullptr;
}

}  // namespace unlock
