// The encoding of a block on the wire: its zeros are not sent.
//
// An encoded block is a sequence of records { u32 zeros; u32 literal; literal
// bytes }: `zeros` zero bytes, then `literal` bytes as they stand. Whatever the
// records leave of the block's length is zero. A block of zeros encodes to
// nothing; a block without zeros to one record of 8 bytes plus the block. Runs of
// zeros shorter than kMinZeroRun travel as literal bytes (a record costs 8 bytes).
//
// Decoding checks every record against the encoded length and the block length,
// so a hostile peer cannot make it write outside the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::ipc {

inline constexpr size_t kMinZeroRun = 16;

// Largest encoding of a block of `n` bytes.
constexpr size_t maxEncodedSize(size_t n) {
    return n + 8;
}

// Encodes `n` bytes of `block` into `out`, which has room for maxEncodedSize(n)
// bytes; returns the encoded length.
size_t encodeBlock(const uint8_t* block, size_t n, uint8_t* out);

// True when `encodedLength` bytes are a well-formed encoding of a block of `n`
// bytes (what decodeBlock then accepts). Reads only the record headers.
bool checkEncoding(const uint8_t* encoded, size_t encodedLength, size_t n);

// Decodes `encodedLength` bytes into all `n` bytes of `block` (zeros included).
// False when the encoding is malformed or does not fit `n` (the block's content
// is then unspecified).
bool decodeBlock(const uint8_t* encoded, size_t encodedLength, uint8_t* block, size_t n);

}  // namespace vexa::ipc
