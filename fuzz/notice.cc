// The unlock program's notice file reader, driven in process: arbitrary
// bytes as hinweis.json beside a container, then GET /api/info. The answer
// is 200 with a JSON object; the notice's owner, notice and brand appear
// exactly when the file is a JSON object of texts (null counting as empty
// text), with the file's values.
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_util.h"
#include "unlock/server.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;

struct Env {
  fs::path dir = fuzz::ScratchPath("notice");
  fs::path container = dir / "c.strovo";
  std::unique_ptr<unlock::Server> server;
  Env() {
    fs::create_directories(dir);
    fuzz::MakeContainer(container, "fuzz-password");
    server = std::make_unique<unlock::Server>(container, std::string(64, 'a'));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env env;
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(env.dir / "hinweis.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/info";
  httplib::Response res;
  env.server->Handle(req, res, nullptr);
  FUZZ_CHECK(res.status == 200);
  auto answer = nlohmann::json::parse(res.body, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded() && answer.is_object());
  FUZZ_CHECK(answer.value("uuid", "") == vault::Peek(env.container).uuid);

  // What the file says, read here the plain way.
  auto j = nlohmann::json::parse(text, nullptr, false);
  bool valid = !j.is_discarded() && j.is_object();
  if (valid)
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!it->is_string() && !it->is_null()) valid = false;
  for (const char* k : {"owner", "notice", "brand"}) {
    FUZZ_CHECK(answer.contains(k) == valid);
    if (!valid) continue;
    std::string want = j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    FUZZ_CHECK(answer[k] == want);
  }
  return 0;
}
