/*
 * Lays out the unlock drive and does the file copying behind it. There are two ways to copy a
 * tree: kopiereBaum recurses by itself and creates files with default permission bits, while
 * copyTree only supplies a visit function that walk drives, folder before contents, so that a
 * target folder exists before its files. Both move bytes through copyContents and call
 * refuseSameFile before the target is opened. aufraeumen works on the drive root in a fixed order:
 * it moves programs first and lists what is left last.
 */
#include "strovo/stick.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "platform/file.h"
#include "platform/system.h"
#include "stick/stick.h"
#include "strovo/cmd_util.h"

namespace strovo {

namespace {

struct Program {
  const char* system;
  const char* name;
};
// The macOS entry is an app bundle, which is a folder, so code that moves or copies these entries
// must cope with files and folders alike.
constexpr Program kPrograms[] = {
    {"windows", "Entsperren-Windows.exe"},
    {"linux", "Entsperren-Linux"},
    {"macos", "Trelk Vault.app"},
};

// The entry names of a folder in ascending byte order.
Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  auto list = platform::ListFolder(dir);
  if (!list) return list.error();
  std::vector<std::string> names;
  names.reserve(list->size());
  for (const auto& e : *list) names.push_back(FromPath(e.name));
  std::sort(names.begin(), names.end());  // std::string compares bytes unsigned
  return names;
}

// Refuses a copy onto its own source: opening dst for writing would
// truncate the very bytes about to be read.
Status refuseSameFile(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (fs::exists(dst, ec) && fs::equivalent(src, dst, ec))
    return Error("Quelle und Ziel sind dieselbe Datei: " + FromPath(dst));
  return Status::Ok();
}

// Copies all bytes from one open file into another, from their starts.
Status copyContents(platform::File& in, platform::File& out) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::int64_t off = 0;
  for (;;) {
    // A short read only moves off forward by what came; a count of 0 ends the copy. With full
    // reads, a file of 2.5 MiB is read at 0, 1 MiB and 2 MiB, and a fourth read at its end gives
    // 0.
    auto n = in.ReadAt(off, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return Status::Ok();
    if (Status st = out.WriteAt(off, buf.data(), *n); !st) return st;
    off += static_cast<std::int64_t>(*n);
  }
}

// Whether inner is outer or lies below it, after resolving links and dots.
bool isInside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path i = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  fs::path o = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) return false;
  auto ii = i.begin();
  // Compared part by part, not as text: /a/bc does not lie in /a/b, though its text starts the
  // same.
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *ii != *oi) return false;
  }
  return true;
}

Status walkRec(const fs::path& path, bool isDir, const WalkFunc& fn) {
  if (!isDir) return fn(path, false, nullptr);
  // The names are read before fn sees the folder, so fn hears of a folder once, with the error or
  // without it, and entries it adds to that folder are not visited.
  auto names = sortedNames(path);
  if (!names) {
    // The folder itself is reported with the error; if fn accepts that,
    // its contents are skipped.
    return fn(path, true, &names.error());
  }
  if (Status st = fn(path, true, nullptr); !st) return st;
  for (const std::string& name : *names) {
    fs::path child = path / platform::PathFromUtf8(name);
    std::error_code ec;
    // The link itself is examined, not its target, so a link to a folder arrives as a non-folder
    // and cannot lead the walk in a circle.
    fs::file_status s = fs::symlink_status(child, ec);
    if (ec) {
      Error err = FsError("stat", child, ec);
      if (Status st = fn(child, false, &err); !st) return st;
      continue;
    }
    if (Status st = walkRec(child, fs::is_directory(s), fn); !st) return st;
  }
  return Status::Ok();
}

}  // namespace

std::string_view ProgramName(std::string_view system) {
  for (const Program& p : kPrograms)
    if (system == p.system) return p.name;
  return {};
}

std::set<std::string> systemeLesen(std::string_view systems) {
  std::string lower(systems);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::set<std::string> alle = {"windows", "macos", "linux"};
  std::set<std::string> out;
  std::string_view rest = lower;
  // For " Win,,Mac" the parts are win, an empty one and mac; the empty one matches nothing, and
  // the result is macos and windows. Empty text makes one pass and falls to the default below.
  for (;;) {
    auto comma = rest.find(',');
    std::string_view part = text::TrimSpace(rest.substr(0, comma));
    if (part == "all" || part == "alle") return alle;
    if (part == "win" || part == "windows") out.insert("windows");
    if (part == "mac" || part == "macos" || part == "darwin") out.insert("macos");
    if (part == "linux") out.insert("linux");
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) out.insert("windows");
  return out;
}

std::string AutorunText(std::string_view label) {
  std::string s = "[autorun]\r\nicon=.trelk\\vault.ico\r\nlabel=";
  s += label;
  s += "\r\n";
  return s;
}

Status verstecken(const fs::path& path) { return platform::HideFile(path); }

fs::path ExistingContainer(const fs::path& drive) {
  return stick::FirstContainer(drive / stick::kFolder).value_or(fs::path());
}

Error StickTakenError(const fs::path& container) {
  return Error("auf dem Stick liegt schon ein Container: " + FromPath(container) +
               " \u2014 nichts geschrieben. Zum Neueinrichten den Stick zuerst leeren.");
}

Status kopiere(const fs::path& src, const fs::path& dst) {
  auto in = platform::File::OpenRead(src);
  if (!in) return in.error();
  if (Status st = refuseSameFile(src, dst); !st) return st;
  auto out = platform::File::Create(dst, 0666);
  if (!out) return out.error();
  if (Status st = copyContents(*in, *out); !st) return st;
  // Some write errors show only at close, so its status is the result of the copy.
  Status closed = out->Close();
  (void)in->Close();
  return closed;
}

Status kopiereBaum(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  // Links are followed here, unlike in walk: a linked folder is copied as a real one.
  fs::file_status s = fs::status(src, ec);
  if (ec) return FsError("stat", src, ec);
  if (!fs::is_directory(s)) return kopiere(src, dst);
  if (Status st = MakeDirs(dst, FolderAccess::kShared); !st) return st;
  auto names = sortedNames(src);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    fs::path n = platform::PathFromUtf8(name);
    if (Status st = kopiereBaum(src / n, dst / n); !st) return st;
  }
  return Status::Ok();
}

Status walk(const fs::path& root, const WalkFunc& fn) {
  std::error_code ec;
  fs::file_status s = fs::symlink_status(root, ec);
  if (ec || !fs::exists(s)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    Error err = FsError("stat", root, ec);
    return fn(root, false, &err);
  }
  return walkRec(root, fs::is_directory(s), fn);
}

WalkFunc copyTree(const fs::path& srcRoot, const fs::path& dstRoot) {
  return [srcRoot, dstRoot](const fs::path& path, bool isDir, const Error* err) -> Status {
    if (err) return *err;
    // Worked out from the text of the paths alone, so srcRoot must be spelled like the root given
    // to walk. With srcRoot p, the path p/a/b.txt gives a/b.txt, and p itself gives a single dot.
    fs::path rel = path.lexically_relative(srcRoot);
    if (rel.empty()) return Error("Rel: " + FromPath(path) + " liegt nicht unter " + FromPath(srcRoot));
    fs::path target = rel == "." ? dstRoot : dstRoot / rel;
    if (isDir) {
      // Checked at the root, before MakeDirs, so that a refused copy leaves no folder behind.
      if (rel == "." && isInside(dstRoot, srcRoot))
        return Error("Zielordner " + FromPath(dstRoot) + " liegt im Quellordner " + FromPath(srcRoot));
      return MakeDirs(target, FolderAccess::kShared);
    }
    auto in = platform::File::OpenRead(path);
    if (!in) return in.error();
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return FsError("stat", path, ec);
    if (Status same = refuseSameFile(path, target); !same) return same;
    auto out = platform::File::Create(target, static_cast<unsigned>(st.permissions() & fs::perms::mask));
    if (!out) return out.error();
    Status done = copyContents(*in, *out);
    if (done) done = out->Close();
    if (!done) {
      // No half program is left on the stick (a full stick would keep a
      // truncated copy that looks whole by its name).
      (void)out->Close();
      fs::remove(target, ec);
    }
    return done;
  };
}

Status aufraeumen(const fs::path& drive, const fs::path& stickDir, const fs::path& icon, std::string_view label,
                  std::string_view systems) {
  const std::set<std::string> gewaehlt = systemeLesen(systems);

  // Programs of systems not chosen move into the stick folder.
  for (const Program& p : kPrograms) {
    if (gewaehlt.count(p.system)) continue;
    fs::path an = drive / platform::PathFromUtf8(p.name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(an, ec))) continue;
    fs::path andere = stickDir / stick::kOtherSystemsFolder;
    if (Status st = MakeDirs(andere, FolderAccess::kShared); !st) return st;
    fs::path ziel = andere / platform::PathFromUtf8(p.name);
    // A rename cannot replace a folder that has contents, such as a bundle left in ziel by an
    // earlier run; the copy then goes into that folder.
    fs::rename(an, ziel, ec);
    if (ec) {
      if (Status st = kopiereBaum(an, ziel); !st) return st;
      fs::remove_all(an, ec);  // a copy that cannot be removed stays visible; not fatal
    }
  }

  std::error_code ec;
  if (fs::exists(drive / stick::kReadme, ec)) (void)kopiere(drive / stick::kReadme, stickDir / stick::kReadme);

  if (!icon.empty() && gewaehlt.count("windows")) {
    // autorun.inf names the icon, so it is written only once the icon has been copied.
    if (kopiere(icon, stickDir / stick::kIconFile)) {
      fs::path inf = drive / "autorun.inf";
      if (stick::WriteWholeFile(inf, AutorunText(label), 0644)) (void)verstecken(inf);
    }
  }

  // For systems "win" the readme and Entsperren-Windows.exe stay visible, while the stick folder
  // and autorun.inf are hidden.
  std::set<std::string> sichtbar = {stick::kReadme};
  for (const std::string& s : gewaehlt) sichtbar.insert(std::string(ProgramName(s)));

  if (auto names = sortedNames(drive)) {
    for (const std::string& n : *names)
      if (!sichtbar.count(n)) (void)verstecken(drive / platform::PathFromUtf8(n));
  }

  // Runs after autorun.inf was written, so that it is listed too. The list leaves out its own
  // name, and a root that cannot be read yields no list and no failure.
  if (auto names = sortedNames(drive)) {
    std::string liste;
    for (const std::string& n : *names)
      if (!sichtbar.count(n) && n != ".hidden") liste += n + "\n";
    if (!liste.empty()) {
      fs::path hidden = drive / ".hidden";
      if (stick::WriteWholeFile(hidden, liste, 0644)) (void)verstecken(hidden);
    }
  }
  return Status::Ok();
}

}  // namespace strovo
