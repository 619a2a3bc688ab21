// Content hash and body decoding: Sum (BLAKE3-256), plain zstd bodies and
// dcz bodies (a zstd stream compressed against a base named by its Hash).
// Stateless; every call makes and releases its own decoder.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/codec/hash.h"

namespace codec {

// The dictionary ID under which a base is registered (frames of a dcz
// payload name it in their header).
inline constexpr uint32_t kDczDictID = 0x4B533236;
// The 8-byte dcz header prefix: a skippable frame of 32 bytes.
inline constexpr uint8_t kDczMagic[8] = {0x5E, 0x2A, 0x4D, 0x18, 0x20, 0x00, 0x00, 0x00};
// Decoder memory cap.
inline constexpr size_t kMaxDecoded = 512u << 20;

Hash Sum(std::span<const uint8_t> data);

base::Result<Hash> PeekDczHash(std::span<const uint8_t> payload);
// The decoded size that a zstd or dcz payload's frame headers declare, or
// -1 when a frame does not say or the payload is not well formed.
int64_t DeclaredSize(std::span<const uint8_t> payload);
base::Result<base::ByteVec> DecodeDcz(std::span<const uint8_t> payload,
                                      std::span<const uint8_t> base);
// dict empty: no dictionary.
base::Result<base::ByteVec> Decompress(std::span<const uint8_t> src,
                                       std::span<const uint8_t> dict = {});

// Client side (tools and tests): the encoders matching the decoders above.
base::Result<base::ByteVec> CompressZstd(std::span<const uint8_t> body, int level = 3);
// A dcz payload: header with Sum(base), then frames compressed against base
// as a raw-content dictionary, each naming kDczDictID.
base::Result<base::ByteVec> EncodeDcz(std::span<const uint8_t> body,
                                      std::span<const uint8_t> base, int level = 3);

}  // namespace codec
