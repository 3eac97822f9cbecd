// The streams over WriteText; the same on every system.
#include "platform/console.h"

#include <streambuf>

#include "platform/secret.h"

namespace platform {

namespace {

class TextBuf : public std::streambuf {
 public:
  explicit TextBuf(std::FILE* to) : to_(to) {}
  ~TextBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      text_.push_back(ch);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    if (!text_.empty()) {
      WriteText(to_, text_.str());
      text_.clear();
    }
    std::fflush(to_);
    return 0;
  }

 private:
  std::FILE* to_;
  Secret text_;  // some lines carry a password or a recovery key
};

struct Streams {
  TextBuf outBuf{stdout};
  TextBuf errBuf{stderr};
  std::ostream out{&outBuf};
  std::ostream err{&errBuf};
  ~Streams() {
    out.flush();
    err.flush();
  }
};

Streams& streams() {
  // Made on first use and never destroyed before the program's last
  // output; its buffers are flushed by each std::flush.
  static Streams s;
  return s;
}

}  // namespace

std::ostream& Out() { return streams().out; }
std::ostream& Err() { return streams().err; }

}  // namespace platform
