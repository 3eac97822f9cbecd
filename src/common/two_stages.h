// Two stages of a stream of buffer-sized pieces on two threads: one stage
// fills buffers, the other takes the filled ones in their order and gives
// them back. While the second works on piece k, the first fills piece k+1,
// so that (for example) the encryption of a chunk overlaps the writing of
// the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/result.h"

namespace strovo {

// Fills buf (of the buffers' common capacity) and tells how many bytes it
// holds; 0 ends the stream, an error ends it too.
using ProduceFn = std::function<Result<std::size_t>(std::uint8_t* buf)>;
// Takes a filled buffer; an error ends the stream.
using ConsumeFn = std::function<Status(std::uint8_t* buf, std::size_t len)>;

struct TwoStagesOutcome {
  std::optional<Error> produced;  // the producer's error, if it failed
  std::optional<Error> consumed;  // the consumer's error, if it failed
};

// Which stage runs on the calling thread (the other runs on a thread of its
// own for the length of the call). Keep the stage that touches state owned
// by the calling thread there.
enum class CallerRuns { Producer, Consumer };

// Runs both stages until the producer ends the stream or either fails.
// Every piece produced before that is consumed, in order, unless the
// consumer failed; after a consumer's failure the producer is called no
// more. At least two buffers. When no thread can be started, both stages
// run on the calling thread, one piece after the other.
TwoStagesOutcome RunTwoStages(std::span<std::uint8_t* const> buffers, CallerRuns caller, const ProduceFn& produce,
                              const ConsumeFn& consume);

}  // namespace strovo
