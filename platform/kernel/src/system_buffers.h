// System buffers of device control requests: memory that comes all zeros. Large
// buffers are kept for the next request once their set bytes are zeroed again, so
// a large block costs what is set in it, not its length (no fresh pages to fault
// in, no clearing of the whole buffer on the way in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/kernel/request.h"

namespace vexa::kernel::detail {

// Zeroes the bytes of the `size`-byte `buffer` that `set` says may be other than
// zero (all of them when they may be anywhere).
void zeroSetBytes(std::uint8_t* buffer, std::size_t size, const ByteRanges& set);

// A buffer of `size` bytes (at least one), all zeros.
std::unique_ptr<std::uint8_t[]> takeZeroedBuffer(std::size_t size);

// Gives back a buffer of `size` bytes from takeZeroedBuffer whose bytes other than
// zero lie in `set`.
void giveBackBuffer(std::unique_ptr<std::uint8_t[]> buffer, std::size_t size,
                    const ByteRanges& set);

}  // namespace vexa::kernel::detail
