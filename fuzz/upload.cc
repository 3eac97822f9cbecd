// The upload route's multipart handling, driven in process. The input is a
// Content-Type value, a line end, and the request body.
//
//   - The multipart parser gives the same parts, in the same order and with
//     the same bytes, whether the body comes whole or in pieces of any size,
//     and no part's content holds the part delimiter.
//   - The route (Server::Handle on POST /api/upload over an open container)
//     answers 200 or 400 and stores nothing but whole file parts: every
//     entry it adds reads back as the content of one file part of the body.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "unlock/multipart.h"
#include "unlock/server.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;

struct Event {
  enum Kind { Begin, Data, End } kind;
  std::optional<std::string> text;  // file name for Begin, bytes for Data
  bool operator==(const Event&) const = default;
};

class Log : public unlock::MultipartSink {
 public:
  std::vector<Event> events;
  bool PartBegin(const std::optional<std::string>& fileName) override {
    events.push_back({Event::Begin, fileName});
    return true;
  }
  bool PartData(std::string_view data) override {
    if (data.empty()) return true;
    // Pieces of one part's content are joined: how the content is cut
    // depends on how the body arrives.
    if (!events.empty() && events.back().kind == Event::Data)
      events.back().text->append(data);
    else
      events.push_back({Event::Data, std::string(data)});
    return true;
  }
  bool PartEnd() override {
    events.push_back({Event::End, std::nullopt});
    return true;
  }
};

// Piece sizes from the input itself, so that a crash reproduces.
std::vector<std::size_t> pieces(std::string_view body, std::uint64_t seed) {
  std::vector<std::size_t> out;
  std::uint64_t x = seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::size_t n = (x % 4 == 0) ? 1 + x % 97 : 1 + x % 7;
    n = std::min(n, body.size() - at);
    out.push_back(n);
    at += n;
  }
  return out;
}

std::string readAll(vault::Vault& v, const std::string& id) {
  auto o = v.Reader(id);
  FUZZ_CHECK(o.ok());
  std::string out, buf(1 << 16, '\0');
  for (;;) {
    auto n = o->stream->Read(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
    FUZZ_CHECK(n.ok());
    if (*n == 0) break;
    out.append(buf, 0, *n);
  }
  return out;
}

// A container and a server over it; made anew now and then so that the
// index never fills up.
struct Env {
  fs::path dir = fuzz::ScratchPath("upload");
  fs::path container = dir / "c.strovo";
  std::string token = std::string(64, 'a');
  std::unique_ptr<unlock::Server> server;
  vault::Vault* v = nullptr;
  int uses = 0;

  void fresh() {
    server.reset();
    fs::create_directories(dir);
    fs::remove(container);
    fuzz::MakeContainer(container, "fuzz-password");
    auto opened = vault::Open(container, "fuzz-password", false);
    FUZZ_CHECK(opened.ok());
    v = opened->get();
    server = std::make_unique<unlock::Server>(container, token);
    server->SetVault(std::move(*opened));
    uses = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  // The header value as the route reads it: the HTTP library hands header
  // values on as C strings, so a NUL byte ends one.
  std::string contentType(in.substr(0, nl));
  contentType = contentType.c_str();
  std::string_view body = in.substr(nl + 1);
  std::uint64_t seed = 1469598103934665603ull;
  for (char c : in) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;

  // The parser: whole and in pieces alike.
  Log whole;
  std::vector<std::string> fileParts;
  if (auto boundary = unlock::MultipartBoundary(contentType)) {
    unlock::MultipartParser p(*boundary, whole);
    p.Feed(body);
    Log cut;
    unlock::MultipartParser q(*boundary, cut);
    std::size_t at = 0;
    for (std::size_t n : pieces(body, seed)) {
      q.Feed(body.substr(at, n));
      at += n;
    }
    FUZZ_CHECK(whole.events == cut.events);
    FUZZ_CHECK(p.state() == q.state());
    const std::string delim = "\r\n--" + *boundary;
    for (const Event& e : whole.events)
      if (e.kind == Event::Data) FUZZ_CHECK(e.text->find(delim) == std::string::npos);
    // The contents of the complete file parts.
    for (std::size_t i = 0; i < whole.events.size(); ++i) {
      if (whole.events[i].kind != Event::Begin || !whole.events[i].text) continue;
      std::string content;
      std::size_t j = i + 1;
      if (j < whole.events.size() && whole.events[j].kind == Event::Data) content = *whole.events[j++].text;
      if (j < whole.events.size() && whole.events[j].kind == Event::End) fileParts.push_back(content);
    }
  }

  // The route.
  static Env env;
  if (!env.server || ++env.uses > 200) env.fresh();
  const std::size_t before = env.v->List().size();
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/upload";
  // As the server's pre-routing hook hands it on: the Content-Type moved
  // aside under the name Handle reads it from, so that the raw body
  // reaches the route's own parser.
  req.set_header("X-Strovo-Route-Content-Type", contentType);
  req.set_header("X-TK-Token", env.token);
  auto cuts = pieces(body, seed * 31);
  httplib::ContentReader reader(
      [&](httplib::ContentReceiver receive) {
        std::size_t at = 0;
        for (std::size_t n : cuts) {
          if (!receive(body.data() + at, n)) return false;
          at += n;
        }
        return true;
      },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  httplib::Response res;
  env.server->Handle(req, res, &reader);
  FUZZ_CHECK(res.status == 200 || res.status == 400);

  auto after = env.v->List();
  FUZZ_CHECK(after.size() >= before);
  if (std::getenv("STROVO_FUZZ_VERBOSE"))
    std::fprintf(stderr, "upload: status %d, %zu file parts, %zu entries stored\n", res.status, fileParts.size(),
                 after.size() - before);
  for (std::size_t i = before; i < after.size(); ++i) {
    std::string got = readAll(*env.v, after[i].ID);
    FUZZ_CHECK(std::find(fileParts.begin(), fileParts.end(), got) != fileParts.end());
  }
  return 0;
}
