/*
 * Keeps one terminal line current by rewriting it after a carriage return, at most once per 200
 * ms; byte counts are stored even when nothing is drawn.
 */
#include "strovo/progress.h"

#include <cstdio>

#include "common/format.h"
#include "platform/console.h"
#include "platform/system.h"

namespace strovo {

namespace {
constexpr auto kEvery = std::chrono::milliseconds(200);
}

Progress::Progress(std::string label, std::int64_t total)
    : label_(std::move(label)), total_(total), on_(platform::StderrIsTerminal()) {}

Progress::~Progress() { End(); }

void Progress::Set(std::int64_t done) {
  done_ = done;
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + kEvery;
  draw();
}

void Progress::draw() {
  std::string line = label_ + " \u2026 ";
  if (total_ > 0) {
    std::int64_t pct = done_ >= total_ ? 100 : done_ * 100 / total_;
    line += Format("%d %% (%s von %s)", {pct, HumanBytes(done_), HumanBytes(total_)});
  } else {
    line += HumanBytes(done_);
  }
  std::size_t w = CodePoints(line);
  // A shorter line must cover the old one: after 30 code points, a line of 27 gets three blanks.
  std::string pad(width_ > w ? width_ - w : 0, ' ');
  width_ = w;
  platform::WriteText(stderr, "\r" + line + pad);
  std::fflush(stderr);
}

void Progress::Clear() {
  if (!on_ || width_ == 0) return;
  platform::WriteText(stderr, "\r" + std::string(width_, ' ') + "\r");
  std::fflush(stderr);
  width_ = 0;
  // Lets the next Set draw at once instead of waiting out the interval.
  next_ = {};
}

void Progress::End() {
  Clear();
  on_ = false;
}

}  // namespace strovo
