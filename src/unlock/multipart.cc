#include "unlock/multipart.h"

#include "common/unicode.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace unlock {

namespace {

// A header block larger than this is not something a browser or curl
// sends; it is treated as a broken structure instead of being buffered.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

// HTTP's optional white space (blanks and tabs) at either end.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as
//   form-data; name="f"; filename="C:\Users\a.txt"
// as (lower-case name, value) pairs; the leading type is skipped. Quoted
// values take \" and \\ as escapes; a backslash before any other character
// is kept, because browsers send Windows paths with single backslashes.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ';'
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::size_t eq = i;
    while (eq < v.size() && v[eq] != '=' && v[eq] != ';') ++eq;
    std::string name(TrimOws(v.substr(i, eq - i)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (eq >= v.size() || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    std::string value;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        if (v[j] == '\\' && j + 1 < v.size() && (v[j + 1] == '"' || v[j + 1] == '\\')) ++j;
        value.push_back(v[j]);
        ++j;
      }
      if (j < v.size()) ++j;  // closing quote
      i = v.find(';', j);
    } else {
      std::size_t end = v.find(';', j);
      value = std::string(TrimOws(v.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::string UnescapeFileName(std::string_view n) {
  std::string out;
  out.reserve(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] == '%' && i + 2 < n.size()) {
      std::string_view code = n.substr(i + 1, 2);
      char c = code == "22" ? '"' : code == "0D" ? '\r' : code == "0A" ? '\n' : code == "25" ? '%' : '\0';
      if (c != '\0') {
        out.push_back(c);
        i += 2;
        continue;
      }
    }
    out.push_back(n[i]);
  }
  return out;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  if (!text::EqualFoldAscii(TrimOws(type), "multipart/form-data")) return std::nullopt;
  for (auto& [name, value] : HeaderParams(contentType)) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > 70) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink)
    : delim_("\r\n--" + boundary), search_(delim_), sink_(sink) {
  // The first delimiter may open the body without a line end before it;
  // a line end in front lets one search serve every delimiter.
  buf_ = "\r\n";
}

std::size_t MultipartParser::findDelim(std::string_view hay) const { return search_.Find(hay); }

NeedleSearch::NeedleSearch(std::string_view needle) : needle_(needle) {
  std::size_t m = needle_.size();
  shift_.fill(m);
  for (std::size_t i = 0; i < m; ++i) {
    auto c = static_cast<unsigned char>(needle_[i]);
    inNeedle_[c] = true;
    if (i + 1 < m) shift_[c] = m - 1 - i;
  }
}

std::size_t NeedleSearch::Find(std::string_view hay) const {
  std::size_t m = needle_.size();
  if (m == 0) return 0;
  if (hay.size() < m) return std::string_view::npos;
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const auto last = static_cast<unsigned char>(needle_[m - 1]);
  const std::size_t end = hay.size() - m;  // the last window's start
  std::size_t i = 0;
  for (;;) {
    // A window whose last byte is not in the needle cannot hold it, and
    // neither can any window that contains that byte.
    while (i <= end && !inNeedle_[p[i + m - 1]]) i += m;
    if (i > end) return std::string_view::npos;
    unsigned char c = p[i + m - 1];
    if (c == last && std::memcmp(p + i, needle_.data(), m - 1) == 0) return i;
    i += shift_[c];
  }
}

bool MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kStopped) return false;
  if (state_ == State::kDone || state_ == State::kMalformed) return true;
  if (state_ == State::kData && !buf_.empty() && buf_.size() < delim_.size() &&
      data.size() >= delim_.size() - 1) {
    // The bytes kept back from the last piece: a delimiter that begins in
    // them ends within the first bytes of this piece. Without one they are
    // content, and the piece can be searched where it lies.
    std::string joint = buf_;
    joint.append(data.substr(0, delim_.size() - 1));
    if (findDelim(joint) == std::string_view::npos) {
      if (!sink_.PartData(buf_)) {
        state_ = State::kStopped;
        return false;
      }
      buf_.clear();
    }
  }
  if (state_ == State::kData && buf_.empty()) {
    // Fast path: search the new piece itself, without copying it first,
    // as long as no partial delimiter is pending.
    std::size_t p = findDelim(data);
    std::size_t safe = p != std::string_view::npos
                           ? p
                           : (data.size() >= delim_.size() ? data.size() - (delim_.size() - 1) : 0);
    if (safe > 0 && !sink_.PartData(data.substr(0, safe))) {
      state_ = State::kStopped;
      return false;
    }
    data.remove_prefix(safe);
  }
  buf_.append(data);
  run();
  return state_ != State::kStopped;
}

void MultipartParser::run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        std::size_t p = findDelim(buf_);
        if (p == std::string::npos) {
          // Keep only what could be the start of a delimiter.
          if (buf_.size() >= delim_.size()) buf_.erase(0, buf_.size() - (delim_.size() - 1));
          return;
        }
        buf_.erase(0, p + delim_.size());
        afterDelimiter_ = true;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        if (afterDelimiter_) {
          // "--" closes the body; otherwise optional blanks and a line end.
          if (buf_.size() < 2) return;
          if (buf_.compare(0, 2, "--") == 0) {
            state_ = State::kDone;
            buf_.clear();
            return;
          }
          std::size_t i = 0;
          while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
          if (i + 2 > buf_.size()) {
            if (buf_.size() > 1024) state_ = State::kMalformed;
            return;
          }
          if (buf_.compare(i, 2, "\r\n") != 0) {
            state_ = State::kMalformed;
            buf_.clear();
            return;
          }
          buf_.erase(0, i + 2);
          afterDelimiter_ = false;
        }
        std::size_t end;
        std::size_t skip;
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
          end = 0;  // a part without headers
          skip = 2;
        } else {
          end = buf_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buf_.size() > kMaxHeaderBlock) {
              state_ = State::kMalformed;
              buf_.clear();
            }
            return;
          }
          skip = end + 4;
        }
        std::string block = buf_.substr(0, end);
        buf_.erase(0, skip);
        if (!parseHeaders(block)) {
          state_ = State::kStopped;
          return;
        }
        state_ = State::kData;
        break;
      }
      case State::kData: {
        std::size_t p = findDelim(buf_);
        if (p == std::string::npos) {
          if (buf_.size() >= delim_.size()) {
            std::size_t safe = buf_.size() - (delim_.size() - 1);
            if (!sink_.PartData(std::string_view(buf_).substr(0, safe))) {
              state_ = State::kStopped;
              return;
            }
            buf_.erase(0, safe);
          }
          return;
        }
        if (p > 0 && !sink_.PartData(std::string_view(buf_).substr(0, p))) {
          state_ = State::kStopped;
          return;
        }
        buf_.erase(0, p + delim_.size());
        if (!sink_.PartEnd()) {
          state_ = State::kStopped;
          return;
        }
        afterDelimiter_ = true;
        state_ = State::kHeaders;
        break;
      }
      case State::kDone:
      case State::kMalformed:
      case State::kStopped:
        return;
    }
  }
}

bool MultipartParser::parseHeaders(std::string_view block) {
  std::optional<std::string> fileName;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::EqualFoldAscii(TrimOws(line.substr(0, colon)), "content-disposition")) continue;
    for (auto& [name, value] : HeaderParams(line.substr(colon + 1))) {
      if (name == "filename") fileName = UnescapeFileName(value);
    }
  }
  return sink_.PartBegin(fileName);
}

}  // namespace unlock
