// The page, the logo and what the page asks first (/api/info).
#include "unlock/server.h"

#include <map>

#include "common/json.h"
#include "platform/file.h"
#include "stick/stick.h"
#include "unlock/server_internal.h"
#include "unlock/ui_page.h"
#include "vault/format.h"

namespace unlock {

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
    strovo::MutexLock lk(mu_);
    unlocked = v_ != nullptr;
  }
  // Whether the stick takes writes (an extension of the specified members):
  // on a write-protected medium failed attempts are not counted and
  // nothing can be changed, which the page tells.
  bool mediumReadOnly = false;
  {
    // A write under way may find the medium read-only: under the
    // container lock, as every operation on it.
    FairLock op(opMu_);
    strovo::MutexLock lk(mu_);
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
      FairLock op(opMu_);
      strovo::MutexLock lk(mu_);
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

}  // namespace unlock
