#include "strovo/stick.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"
#include "stick/stick.h"

namespace strovo {

namespace {

std::string u8(const fs::path& p) { return platform::PathToUtf8(p); }

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return platform::SystemError(op, p, ec);
}

struct Programm {
  const char* system;
  const char* name;
};
constexpr Programm kProgramme[] = {
    {"windows", "Entsperren-Windows.exe"},
    {"linux", "Entsperren-Linux"},
    {"macos", "Trelk Vault.app"},
};

// The entry names of a folder in ascending byte order.
Result<std::vector<std::string>> namenLesen(const fs::path& dir) {
  auto list = platform::ListFolder(dir);
  if (!list) return list.error();
  std::vector<std::string> names;
  names.reserve(list->size());
  for (const auto& e : *list) names.push_back(u8(e.name));
  std::sort(names.begin(), names.end());  // std::string compares bytes unsigned
  return names;
}

// Refuses a copy onto its own source: opening dst for writing would
// truncate the very bytes about to be read.
Status nichtDieselbe(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (fs::exists(dst, ec) && fs::equivalent(src, dst, ec))
    return Error("Quelle und Ziel sind dieselbe Datei: " + u8(dst));
  return Status::Ok();
}

// Copies all bytes from one open file into another, from their starts.
Status kopiereInhalt(platform::File& in, platform::File& out) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::int64_t off = 0;
  for (;;) {
    auto n = in.ReadAt(off, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return Status::Ok();
    if (Status st = out.WriteAt(off, buf.data(), *n); !st) return st;
    off += static_cast<std::int64_t>(*n);
  }
}

// Whether inner is outer or lies below it, after resolving links and dots.
bool liegtIn(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path i = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  fs::path o = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) return false;
  auto ii = i.begin();
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *ii != *oi) return false;
  }
  return true;
}

Status walkRec(const fs::path& path, bool isDir, const WalkFunc& fn) {
  if (!isDir) return fn(path, false, nullptr);
  auto names = namenLesen(path);
  if (!names) {
    // The folder itself is reported with the error; if fn accepts that,
    // its contents are skipped.
    return fn(path, true, &names.error());
  }
  if (Status st = fn(path, true, nullptr); !st) return st;
  for (const std::string& name : *names) {
    fs::path child = path / platform::PathFromUtf8(name);
    std::error_code ec;
    fs::file_status s = fs::symlink_status(child, ec);
    if (ec) {
      Error err = fsError("stat", child, ec);
      if (Status st = fn(child, false, &err); !st) return st;
      continue;
    }
    if (Status st = walkRec(child, fs::is_directory(s), fn); !st) return st;
  }
  return Status::Ok();
}

}  // namespace

std::string_view programmName(std::string_view system) {
  for (const Programm& p : kProgramme)
    if (system == p.system) return p.name;
  return {};
}

namespace {

// Unicode white space as Go's unicode.IsSpace sees it, at the start of s;
// returns the byte length of that character, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xc2\x85") || at("\xc2\xa0")) return 2;
  if (at("\xe1\x9a\x80") || at("\xe2\x80\xa8") || at("\xe2\x80\xa9") || at("\xe2\x80\xaf") ||
      at("\xe2\x81\x9f") || at("\xe3\x80\x80"))
    return 3;
  if (s.size() - i >= 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000 … U+200A
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) > 0;) s.remove_prefix(n);
  // From the end: find the last non-space character by scanning forward.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    std::size_t n = spaceAt(s, i);
    if (n > 0) {
      i += n;
    } else {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::set<std::string> systemeLesen(std::string_view systems) {
  std::string lower(systems);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::set<std::string> alle = {"windows", "macos", "linux"};
  std::set<std::string> out;
  std::string_view rest = lower;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view part = trimSpace(rest.substr(0, comma));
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

std::string autorunInhalt(std::string_view label) {
  std::string s = "[autorun]\r\nicon=.trelk\\vault.ico\r\nlabel=";
  s += label;
  s += "\r\n";
  return s;
}

Status verstecken(const fs::path& path) { return platform::HideFile(path); }

fs::path vorhandenerContainer(const fs::path& drive) {
  return stick::FirstContainer(drive / stick::kFolder).value_or(fs::path());
}

Error stickBelegt(const fs::path& container) {
  return Error("auf dem Stick liegt schon ein Container: " + u8(container) +
               " \u2014 nichts geschrieben. Zum Neueinrichten den Stick zuerst leeren.");
}

Status mkdirAll(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();  // "a/b/" -> "a/b"
  const fs::file_type t = platform::PathType(p);
  if (t == fs::file_type::directory) return Status::Ok();
  if (t != fs::file_type::not_found) return fsError("mkdir", p, std::make_error_code(std::errc::not_a_directory));
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (Status st = mkdirAll(parent); !st) return st;
  }
  auto made = platform::CreateFolder(p);
  if (!made) return made.error();
  if (!*made) return Status::Ok();
  const fs::path sys = platform::LongPath(p);
  std::error_code ec;
  // create_directory asks for 0777 before the umask; folders of ours get
  // 0755 before the umask, so group and others never gain write access.
  fs::permissions(sys, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  return Status::Ok();
}

Status kopiere(const fs::path& src, const fs::path& dst) {
  auto in = platform::File::OpenRead(src);
  if (!in) return in.error();
  if (Status st = nichtDieselbe(src, dst); !st) return st;
  auto out = platform::File::Create(dst, 0666);
  if (!out) return out.error();
  if (Status st = kopiereInhalt(*in, *out); !st) return st;
  Status closed = out->Close();
  (void)in->Close();
  return closed;
}

Status kopiereBaum(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::file_status s = fs::status(src, ec);
  if (ec) return fsError("stat", src, ec);
  if (!fs::is_directory(s)) return kopiere(src, dst);
  if (Status st = mkdirAll(dst); !st) return st;
  auto names = namenLesen(src);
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
    Error err = fsError("stat", root, ec);
    return fn(root, false, &err);
  }
  return walkRec(root, fs::is_directory(s), fn);
}

WalkFunc copyTree(const fs::path& srcRoot, const fs::path& dstRoot) {
  return [srcRoot, dstRoot](const fs::path& path, bool isDir, const Error* err) -> Status {
    if (err) return *err;
    fs::path rel = path.lexically_relative(srcRoot);
    if (rel.empty()) return Error("Rel: " + u8(path) + " liegt nicht unter " + u8(srcRoot));
    fs::path target = rel == "." ? dstRoot : dstRoot / rel;
    if (isDir) {
      if (rel == "." && liegtIn(dstRoot, srcRoot))
        return Error("Zielordner " + u8(dstRoot) + " liegt im Quellordner " + u8(srcRoot));
      return mkdirAll(target);
    }
    auto in = platform::File::OpenRead(path);
    if (!in) return in.error();
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return fsError("stat", path, ec);
    if (Status same = nichtDieselbe(path, target); !same) return same;
    auto out = platform::File::Create(target, static_cast<unsigned>(st.permissions() & fs::perms::mask));
    if (!out) return out.error();
    Status done = kopiereInhalt(*in, *out);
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
  for (const Programm& p : kProgramme) {
    if (gewaehlt.count(p.system)) continue;
    fs::path an = drive / platform::PathFromUtf8(p.name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(an, ec))) continue;
    fs::path andere = stickDir / stick::kOtherSystemsFolder;
    if (Status st = mkdirAll(andere); !st) return st;
    fs::path ziel = andere / platform::PathFromUtf8(p.name);
    fs::rename(an, ziel, ec);
    if (ec) {
      if (Status st = kopiereBaum(an, ziel); !st) return st;
      fs::remove_all(an, ec);  // a copy that cannot be removed stays visible; not fatal
    }
  }

  std::error_code ec;
  if (fs::exists(drive / stick::kReadme, ec)) (void)kopiere(drive / stick::kReadme, stickDir / stick::kReadme);

  if (!icon.empty() && gewaehlt.count("windows")) {
    if (kopiere(icon, stickDir / stick::kIconFile)) {
      fs::path inf = drive / "autorun.inf";
      if (stick::WriteWholeFile(inf, autorunInhalt(label), 0644)) (void)verstecken(inf);
    }
  }

  std::set<std::string> sichtbar = {stick::kReadme};
  for (const std::string& s : gewaehlt) sichtbar.insert(std::string(programmName(s)));

  if (auto names = namenLesen(drive)) {
    for (const std::string& n : *names)
      if (!sichtbar.count(n)) (void)verstecken(drive / platform::PathFromUtf8(n));
  }

  if (auto names = namenLesen(drive)) {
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
