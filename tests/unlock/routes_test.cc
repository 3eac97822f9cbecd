// The routes: routing, the page, info and notice file, logo, file list,
// downloads, uploads and deletion.
#include <nlohmann/json.hpp>

#include <regex>

#include "helpers.h"
#include "unlock/ui_page.h"

namespace unlocktest {
namespace {

using nlohmann::json;

// SetUp makes the container but starts no server: each test calls Start itself, so it can first
// swap the container for one with other options. The three entries stand for a plain name, a name
// with an umlaut and an empty file; tests address them by their index, so their order matters.
class RoutesTest : public ServerTest {
 protected:
  void SetUp() override {
    made_ = Make({{"a.txt", "Inhalt A"}, {"Übersicht.txt", "Ü"}, {"leer", ""}});
  }
  Made made_;
};

// The container is unlocked first, since a sealed one would answer 401 on the file routes and hide
// the statuses looked for here.
TEST_F(RoutesTest, Routing) {
  Start();
  ASSERT_EQ(Unlock()->status, 200);
  // Requests below are sent with empty headers, so rows that need the token carry it in the query.
  // A redirect must keep that query, or the followed request would arrive without its token.
  const std::string q = "?t=" + kToken;
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string location;  // for redirects
  };
  // Paths are cleaned by a redirect, not served as they are: /api/x/../files leads to /api/files.
  // The method does not choose the route, so PUT and DELETE on /api/files still just list.
  // /api/info needs no token. The upload row gets 400 because its body is text/plain, not a form.
  const Case cases[] = {
      {"GET", "/", 200, ""},
      {"POST", "/", 200, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/api/", 404, ""},
      {"GET", "/api/infos", 404, ""},
      {"GET", "/api/files/", 404, ""},
      {"GET", "/api/lockx", 404, ""},
      {"GET", "/api/file", 301, "/api/file/"},
      {"POST", "/api/delete", 301, "/api/delete/"},
      {"GET", "/api/file" + q, 301, "/api/file/" + q},
      {"GET", "/api//files", 301, "/api/files"},
      {"GET", "/api/x/../files", 301, "/api/files"},
      {"GET", "/api/./info", 301, "/api/info"},
      {"GET", "/" + std::string(20000 - 1, 'a'), 414, ""},  // beyond the library's limit of the request line
      {"GET", "/api/file/" + std::string(6000, 'a') + q, 404, ""},
      {"GET", "/" + std::string(6000, 'b'), 404, ""},
      {"PUT", "/api/files" + q, 200, ""},
      {"DELETE", "/api/files" + q, 200, ""},
      {"PATCH", "/api/info", 200, ""},
      {"OPTIONS", "/api/info", 200, ""},
      {"HEAD", "/api/info", 200, ""},
      {"GET", "/api/upload" + q, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 60));
    auto r = Send(c.method, c.path, {}, "x=1", "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    // There are two kinds of 404. An unknown route gets the plain text checked here; an unknown
    // file ID, as in the long /api/file/ row, gets a JSON error from its own route and is left
    // out.
    if (c.status == 404 && r->get_header_value("Content-Type") != "application/json") {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 301) {
      EXPECT_EQ(r->get_header_value("Location"), c.location);
    }
  }
}

TEST_F(RoutesTest, PageIsServedWithItsPolicy) {
  Start();
  auto r = Send("GET", "/", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(UiHtml()));
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  // The page is handed out without a token, so a token inside it would reach whoever asks for the
  // page.
  EXPECT_EQ(r->body.find(kToken), std::string::npos);
}

TEST_F(RoutesTest, InfoAndNoticeFile) {
  const std::string uuid = vault::Peek(Container()).uuid;
  ASSERT_EQ(uuid.size(), 32u);
  // The answer for a sealed container without a notice. It has no "readonly" member, which appears
  // only once the container is open.
  const auto base = json{{"uuid", uuid}, {"tries", 0}, {"max", 10}, {"unlocked", false}, {"action", "erase"},
                         {"medium_readonly", false}};
  // The four notice members come together or not at all: a file that gives only an owner still
  // yields empty texts for the others and false for the logo.
  auto with = [&](std::string owner, std::string notice, std::string brand, bool logo) {
    json j = base;
    j["owner"] = owner;
    j["notice"] = notice;
    j["brand"] = brand;
    j["logo"] = logo;
    return j;
  };
  struct Case {
    const char* name;
    const char* file;  // hinweis.json, or null for none
    json want;
  };
  // A notice file counts whole or not at all: one number or nested object in it, and even its
  // valid owner is dropped. Its "uuid" does not replace the container's, and its logo name is
  // reduced to whether it is non-empty.
  const Case cases[] = {
      {"no notice file", nullptr, base},
      {"full notice",
       R"({"uuid":"x","owner":"Anna <Ä>","notice":"Bitte & danke","brand":"ACME","logo":"logo.png"})",
       with("Anna <Ä>", "Bitte & danke", "ACME", true)},
      {"empty logo", R"({"owner":"A","logo":""})", with("A", "", "", false)},
      {"no logo member", R"({"owner":"A","brand":"B"})", with("A", "", "B", false)},
      {"null counts as empty", R"({"owner":null,"logo":null,"brand":"B"})", with("", "", "B", false)},
      {"a number", R"({"owner":"A","max":3})", base},
      {"a nested object", R"({"owner":"A","x":{}})", base},
      {"an array", R"(["owner"])", base},
      {"not JSON", "owner=A", base},
      {"JSON null", "null", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote; removing a file that is not there is no error.
    fs::remove(Container().parent_path() / "hinweis.json");
    if (c.file) WriteFile(Container().parent_path() / "hinweis.json", c.file);
    Stop();
    Start();
    auto r = Send("GET", "/api/info", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json got = json::parse(r->body);
    // The medium's free space comes last, beside the members above.
    EXPECT_TRUE(got["free"].is_number_unsigned()) << r->body;
    // Free space depends on the disk the test runs on, so it is checked for its type and then
    // taken out before the comparison.
    got.erase("free");
    EXPECT_EQ(got, c.want);
  }
  // Sorted keys, escapes, the read-only member while open; after them the
  // free space of the medium and the space of deleted files.
  ASSERT_EQ(Unlock()->status, 200);
  // The pattern needs a comma on both sides, which holds only while the container is open, when
  // "deleted" follows: false,"free":123,"deleted":0 becomes false,"deleted":0.
  const std::regex free(",\"free\":[0-9]+,");
  auto withoutFree = [&](const std::string& body) { return std::regex_replace(body, free, ","); };
  auto r = Send("GET", "/api/info", {});
  // Compared as text, not as parsed JSON, because member order, escapes and the final newline
  // would be lost in parsing.
  EXPECT_EQ(withoutFree(r->body), "{\"max\":10,\"readonly\":false,\"tries\":0,\"unlocked\":true,\"uuid\":\"" + uuid +
                                      "\",\"action\":\"erase\",\"medium_readonly\":false,\"deleted\":0}\n") << r->body;
  // The server is not restarted here, so the next answer shows the new file only if it is read
  // again after the start.
  WriteFile(Container().parent_path() / "hinweis.json", R"({"owner":"<a>&","logo":"l"})");
  r = Send("GET", "/api/info", {});
  EXPECT_EQ(withoutFree(r->body),
            "{\"brand\":\"\",\"logo\":true,\"max\":10,\"notice\":\"\",\"owner\":\"\\u003ca\\u003e\\u0026\","
            "\"readonly\":false,\"tries\":0,\"unlocked\":true,\"uuid\":\"" + uuid + "\",\"action\":\"erase\",\"medium_readonly\":false,\"deleted\":0}\n")
      << r->body;
}

// The server runs on between the attempts and the question, so a count remembered from its start
// would still say 0.
TEST_F(RoutesTest, InfoCountsFailedAttemptsAfresh) {
  Start();
  EXPECT_EQ(Unlock("falsch")->status, 401);
  EXPECT_EQ(Unlock("falsch")->status, 401);
  auto info = json::parse(Send("GET", "/api/info", {})->body);
  EXPECT_EQ(info["tries"], 2);
}

// What reaching the limit does, so that the page can warn before the last
// attempt: the container's fail action, any value but "lock" counting as
// "erase".
TEST_F(RoutesTest, InfoTellsTheFailAction) {
  // The value 7 is neither of the two named actions and stands for the unknown ones.
  for (auto [action, want] : {std::pair<int, const char*>{vault::FailActionErase, "erase"},
                              {vault::FailActionLock, "lock"}, {7, "erase"}}) {
    SCOPED_TRACE(want);
    // The server is stopped before its container is deleted, and the new one is made in place of
    // the old before the next start.
    Stop();
    fs::remove_all(Container().parent_path());
    vault::CreateOptions o = Cheap();
    // Differs from the 10 seen in the info test, so the answer must take its limit from this
    // container.
    o.FailMax = 3;
    o.FailAction = static_cast<std::uint8_t>(action);
    made_ = Make({}, o);
    Start();
    auto info = json::parse(Send("GET", "/api/info", {})->body);
    EXPECT_EQ(info["action"], want);
    EXPECT_EQ(info["max"], 3);
  }
}

// The logo is asked for without a token and appears as soon as the file exists, with no restart.
// The info route's "logo" member does not depend on it: that one comes from the notice file.
TEST_F(RoutesTest, Logo) {
  Start();
  auto r = Send("GET", "/logo.png", {});
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  // The length is given because the data holds zero bytes: 8 bytes of signature, 2 zeros and 6
  // letters make 16. Without it the string would end at the first zero, after 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  WriteFile(Container().parent_path() / "logo.png", png);
  r = Send("GET", "/logo.png", {});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, png);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
}

// Send brings the token by default, so the 401 comes from the seal, as its text shows, and not
// from a missing token. The last check reads the container to show that the refused delete changed
// nothing.
TEST_F(RoutesTest, SealedContainerRoutes) {
  Start();
  for (std::string path : std::vector<std::string>{"/api/files", "/api/file/" + made_.entries[0].ID, "/api/upload",
                           "/api/delete/" + made_.entries[0].ID}) {
    SCOPED_TRACE(path);
    auto r = Send("POST", path);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "{\"error\":\"Container ist versiegelt.\"}\n");
  }
  EXPECT_EQ(Contents(Container(), kPassword).size(), 3u);
}

TEST_F(RoutesTest, FilesDownloadAndDelete) {
  Start();
  ASSERT_EQ(Unlock()->status, 200);
  auto r = Send("GET", "/api/files");
  ASSERT_EQ(r->status, 200);
  // Member order inside an entry does not matter to this comparison, but the order of the entries
  // does.
  json want = json::array();
  for (const auto& e : made_.entries) {
    want.push_back({{"id", e.ID}, {"name", e.Name}, {"size", e.Size}, {"mtime", e.Modified}, {"off", e.Offset},
                    {"np", e.Nonce}});
  }
  EXPECT_EQ(json::parse(r->body), want);
  EXPECT_EQ(r->body.find("\"del\""), std::string::npos);

  struct Case {
    std::size_t entry;
    std::string body, disposition;
  };
  const Case cases[] = {
      {0, "Inhalt A", "attachment; filename*=UTF-8''a.txt"},
      {1, "Ü", "attachment; filename*=UTF-8''%C3%9Cbersicht.txt"},
      {2, "", "attachment; filename*=UTF-8''leer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The token goes in the query here, as a plain download link cannot set a header.
    auto d = Client().Get(("/api/file/" + made_.entries[c.entry].ID + "?t=" + kToken).c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, c.body);
    EXPECT_EQ(d->get_header_value("Content-Type"), "application/octet-stream");
    // Length in bytes: Ü is one character but gives 2, and the empty file still answers 200 with
    // 0.
    EXPECT_EQ(d->get_header_value("Content-Length"), std::to_string(c.body.size()));
    // The client library percent-decodes header values as it reads them;
    // the raw header is checked end to end with curl.
    EXPECT_EQ(d->get_header_value("Content-Disposition"), httplib::detail::decode_url(c.disposition, false));
  }
  // One byte range: those bytes (more cases in transfer_test).
  auto d = Client().Get(("/api/file/" + made_.entries[0].ID).c_str(), {{"X-TK-Token", kToken}, {"Range", "bytes=2-3"}});
  EXPECT_EQ(d->status, 206);
  // Ranges count from 0 and include both ends: in "Inhalt A" bytes 2 and 3 are h and a.
  EXPECT_EQ(d->body, "ha");

  // Delete, then the ID is gone for download and delete alike.
  r = Send("POST", "/api/delete/" + made_.entries[0].ID);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  r = Send("GET", "/api/file/" + made_.entries[0].ID);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":\"Datei nicht im Container.\"}\n");
  // Deleting it again succeeds again (the engine rewrites the index); an
  // ID it never had is not found.
  EXPECT_EQ(Send("POST", "/api/delete/" + made_.entries[0].ID)->status, 200);
  r = Send("POST", "/api/delete/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":\"strovo: Eintrag nicht gefunden\"}\n");
  // Entry 1 is still stored at this point, so its ID with "/x" behind it would download if the
  // route cut off the tail.
  for (std::string id : {std::string(), std::string("zz"), made_.entries[1].ID + "/x"}) {
    EXPECT_EQ(Send("GET", "/api/file/" + id)->status, 404) << id;
  }
  // Delete all: an empty list.
  EXPECT_EQ(Send("POST", "/api/delete/" + made_.entries[1].ID)->status, 200);
  EXPECT_EQ(Send("POST", "/api/delete/" + made_.entries[2].ID)->status, 200);
  r = Send("GET", "/api/files");
  EXPECT_EQ(r->body, "[]\n");
  // Reads the container file itself, not the server's list, so the deletions must have reached the
  // disk.
  EXPECT_TRUE(Contents(Container(), kPassword).empty());
}

// A read-only container unlocks normally and refuses only changes. Upload and delete give the same
// message but different statuses, 500 and 404: the status belongs to the route, not to the error.
TEST_F(RoutesTest, ReadOnlyStick) {
  Stop();
  fs::remove_all(Container().parent_path());
  auto o = Cheap();
  o.ReadOnly = true;
  made_ = Make({{"a.txt", "A"}}, o);
  Start();
  ASSERT_EQ(Unlock()->status, 200);
  EXPECT_EQ(json::parse(Send("GET", "/api/info", {})->body)["readonly"], true);
  httplib::MultipartFormDataItems items = {{"f", "neu", "neu.txt", "text/plain"}};
  auto r = Client().Post("/api/upload", Tok(), items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"strovo: dieser Container ist schreibgeschützt\"}\n");
  r = Send("POST", "/api/delete/" + made_.entries[0].ID);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":\"strovo: dieser Container ist schreibgeschützt\"}\n");
  EXPECT_EQ(Contents(Container(), kPassword), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "A"}}));
}

}  // namespace
}  // namespace unlocktest
