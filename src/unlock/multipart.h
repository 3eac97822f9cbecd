// A push parser for multipart/form-data bodies. The body is fed in pieces
// as it arrives from the network; part contents are handed on in pieces as
// well, so neither a part nor the body is ever held whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace unlock {

// The boundary parameter of a Content-Type value, if the type is
// multipart/form-data and names a usable boundary (1 to 70 characters).
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// What the parser calls as it goes. A false return stops the parser
// (state kStopped); Feed returns false from then on.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part's headers are complete. fileName is set when the part's
  // Content-Disposition carries a filename parameter (possibly empty).
  virtual bool PartBegin(const std::optional<std::string>& fileName) = 0;
  virtual bool PartData(std::string_view data) = 0;
  // The part's closing delimiter was seen: its content is complete.
  virtual bool PartEnd() = 0;
};

// Finds one fixed byte string. A Horspool search whose inner loop steps a
// whole needle length while the byte at the window's end occurs nowhere in
// the needle: that step does not depend on the byte's value, so the
// processor runs ahead through file content, where such bytes are the rule.
// Twice as fast on random content as the standard library's searcher, which
// matters because every uploaded byte passes through it.
class NeedleSearch {
 public:
  explicit NeedleSearch(std::string_view needle);
  // The first occurrence of the needle in hay, or npos. An empty needle is
  // found at 0.
  std::size_t Find(std::string_view hay) const;

 private:
  std::string needle_;
  std::array<std::size_t, 256> shift_{};  // Horspool's shift for the window's last byte
  std::array<bool, 256> inNeedle_{};
};

class MultipartParser {
 public:
  enum class State {
    kPreamble,  // before the first delimiter
    kHeaders,   // inside a part's header block
    kData,      // inside a part's content
    kDone,      // the closing delimiter was seen; the rest is ignored
    kMalformed, // the structure is broken; the rest is ignored
    kStopped,   // the sink asked to stop
  };

  MultipartParser(std::string boundary, MultipartSink& sink);

  // Feeds the next piece of the body. Returns false once the parser is
  // stopped by its sink; a malformed body or data after the end is
  // swallowed (true) so that the caller can read the body to its end.
  bool Feed(std::string_view data);

  State state() const { return state_; }

 private:
  void run();
  bool parseHeaders(std::string_view block);
  // The first delimiter in hay, or npos.
  std::size_t findDelim(std::string_view hay) const;

  std::string delim_;  // "\r\n--" + boundary
  NeedleSearch search_;
  MultipartSink& sink_;
  State state_ = State::kPreamble;
  std::string buf_;  // bytes not yet handed on; never more than one piece plus a delimiter
  bool afterDelimiter_ = false;  // a delimiter was just consumed: "--" or a line end follows
};

// A file name as the multipart header carries it, turned back into the
// name. Browsers write a '"', a carriage return and a line feed in a file
// name as "%22", "%0D" and "%0A" and leave '%' itself as it is, so a name
// that really holds "%22" would come back as '"'. The page therefore writes
// every '%' of a name as "%25" before the browser adds its own escapes, and
// "%25" is turned back too: names sent by the page arrive exactly. Other
// clients that send "%22", "%0D", "%0A" or "%25" literally get the
// characters; no other sequence is touched.
std::string UnescapeFileName(std::string_view escaped);


}  // namespace unlock
