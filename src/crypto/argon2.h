// Argon2 version 0x13 (RFC 9106): Argon2d, Argon2i and Argon2id, one task per
// lane per slice.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "common/result.h"
#include "platform/secret.h"

namespace argon2 {

using strovo::ByteView;
using strovo::Bytes;
using strovo::Result;

enum Type : std::uint32_t { kArgon2d = 0, kArgon2i = 1, kArgon2id = 2 };

// Raised for time 0 ("argon2: number of rounds too small") and lanes 0
// ("argon2: parallelism degree too low"), the time test first, and for a key
// length of 0. Callers keep such values away; it is not meant to be caught in
// normal operation.
class CallerError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The general driver. Memory below 8 KiB per lane is raised to 8 blocks per
// lane (H0 still carries the value as given). A block memory that cannot be
// had (more than the machine can hold, or an allocation failure) is an error
// result, reported before any block is touched.
Result<platform::Secret> deriveKey(Type y, ByteView password, ByteView salt, ByteView secret, ByteView data,
                                   std::uint32_t time, std::uint32_t memoryKiB, std::uint8_t threads,
                                   std::uint32_t keyLen);

// Argon2id without secret or associated data.
Result<platform::Secret> IDKey(ByteView password, ByteView salt, std::uint32_t time, std::uint32_t memoryKiB,
                               std::uint8_t threads, std::uint32_t keyLen);

// The compression function runs on AVX2 where the processor has it and as
// portable code elsewhere; both give the same blocks. UseEngine picks one
// for every later derivation (false, and no change, where it cannot run);
// tests run the answers through both.
enum class Engine { kPortable, kAvx2 };
bool EngineAvailable(Engine e);
bool UseEngine(Engine e);

// Whether a derivation with this memory could run here (m' KiB at once,
// within physical memory): lets the engine refuse a header before deriving.
bool MemoryAvailable(std::uint32_t memoryKiB, std::uint8_t threads);

}  // namespace argon2
