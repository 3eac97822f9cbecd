#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/two_stages.h"

namespace {

using strovo::CallerRuns;
using strovo::Error;
using strovo::Result;
using strovo::Status;

// Pieces of one byte each (0, 1, 2, ...) pass through two buffers; a
// failure can be set up on either side at a given piece.
TEST(TwoStages, PiecesArriveInOrderAndFailuresEndTheStream) {
  struct Case {
    std::string what;
    int pieces;         // the producer ends after this many
    int produceFailAt;  // -1: never
    int consumeFailAt;  // -1: never
    std::vector<int> consumed;
    bool producedError, consumedError;
    int produceCalls;  // at most, after a consumer's failure
  };
  const Case cases[] = {
      {"all pass", 7, -1, -1, {0, 1, 2, 3, 4, 5, 6}, false, false, 8},
      {"nothing", 0, -1, -1, {}, false, false, 1},
      {"producer fails: every piece before it still arrives", 9, 5, -1, {0, 1, 2, 3, 4}, true, false, 6},
      {"consumer fails: the producer stops soon after", 100, -1, 3, {0, 1, 2}, false, true, 5},
  };
  for (CallerRuns caller : {CallerRuns::Producer, CallerRuns::Consumer}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (caller == CallerRuns::Producer ? ", producer here" : ", consumer here"));
      std::uint8_t a[4], b[4];
      std::uint8_t* const bufs[] = {a, b};
      int made = 0, calls = 0;
      std::vector<int> got;
      auto out = strovo::RunTwoStages(
          bufs, caller,
          [&](std::uint8_t* buf) -> Result<std::size_t> {
            ++calls;
            if (made == c.produceFailAt) return Error("source broke");
            if (made == c.pieces) return std::size_t{0};
            buf[0] = static_cast<std::uint8_t>(made++);
            return std::size_t{1};
          },
          [&](std::uint8_t* buf, std::size_t len) -> Status {
            EXPECT_EQ(len, 1u);
            if (static_cast<int>(got.size()) == c.consumeFailAt) return Error("target full");
            got.push_back(buf[0]);
            return Status::Ok();
          });
      EXPECT_EQ(got, c.consumed);
      EXPECT_EQ(out.produced.has_value(), c.producedError);
      if (out.produced) {
        EXPECT_EQ(out.produced->message(), "source broke");
      }
      EXPECT_EQ(out.consumed.has_value(), c.consumedError);
      if (out.consumed) {
        EXPECT_EQ(out.consumed->message(), "target full");
      }
      if (c.consumeFailAt >= 0) {
        // The failed piece and the one in the other buffer, no more.
        EXPECT_LE(calls, c.produceCalls);
      } else {
        EXPECT_EQ(calls, c.produceCalls);
      }
    }
  }
}

}  // namespace
