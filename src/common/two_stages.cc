#include "common/two_stages.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace strovo {

namespace {

struct Piece {
  std::uint8_t* buf;
  std::size_t len;
};

// The pieces between the stages and the buffers on their way back.
class Line {
 public:
  explicit Line(std::span<std::uint8_t* const> buffers) : free_(buffers.begin(), buffers.end()) {}

  // A free buffer for the producer; nullptr once the consumer gave up.
  std::uint8_t* TakeFree() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    std::uint8_t* b = free_.front();
    free_.pop_front();
    return b;
  }
  void PutFilled(Piece p) {
    std::lock_guard<std::mutex> lk(m_);
    filled_.push_back(p);
    cv_.notify_all();
  }
  // The producer is done: the consumer takes what is left, then ends.
  void Close() {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next filled piece; none once the line is closed and empty.
  std::optional<Piece> TakeFilled() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return closed_ || !filled_.empty(); });
    if (filled_.empty()) return std::nullopt;
    Piece p = filled_.front();
    filled_.pop_front();
    return p;
  }
  void PutFree(std::uint8_t* b) {
    std::lock_guard<std::mutex> lk(m_);
    free_.push_back(b);
    cv_.notify_all();
  }
  // The consumer gives up: the producer gets no more buffers.
  void Stop() {
    std::lock_guard<std::mutex> lk(m_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::uint8_t*> free_;
  std::deque<Piece> filled_;
  bool closed_ = false;
  bool stopped_ = false;
};

TwoStagesOutcome runInTurn(std::uint8_t* buf, const ProduceFn& produce, const ConsumeFn& consume) {
  TwoStagesOutcome out;
  for (;;) {
    auto n = produce(buf);
    if (!n.ok()) {
      out.produced = n.error();
      return out;
    }
    if (*n == 0) return out;
    if (Status st = consume(buf, *n); !st.ok()) {
      out.consumed = st.error();
      return out;
    }
  }
}

}  // namespace

TwoStagesOutcome RunTwoStages(std::span<std::uint8_t* const> buffers, CallerRuns caller, const ProduceFn& produce,
                              const ConsumeFn& consume) {
  Line line(buffers);
  TwoStagesOutcome out;
  auto producer = [&] {
    while (std::uint8_t* b = line.TakeFree()) {
      auto n = produce(b);
      if (!n.ok()) {
        out.produced = n.error();
        break;
      }
      if (*n == 0) break;
      line.PutFilled({b, *n});
    }
    line.Close();
  };
  auto consumer = [&] {
    while (auto p = line.TakeFilled()) {
      if (Status st = consume(p->buf, p->len); !st.ok()) {
        out.consumed = st.error();
        line.Stop();
        return;
      }
      line.PutFree(p->buf);
    }
  };
  std::thread other;
  try {
    other = caller == CallerRuns::Producer ? std::thread(consumer) : std::thread(producer);
  } catch (const std::system_error&) {
    return runInTurn(buffers.front(), produce, consume);
  }
  if (caller == CallerRuns::Producer) {
    producer();
  } else {
    consumer();
  }
  other.join();
  return out;
}

}  // namespace strovo
