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

// Spans of a block that its owner knows to be zero: the codec neither reads nor
// writes them (a large block with a few bytes besides zeros then costs those
// bytes, not its length). At most kMaxSpans spans, added in order and apart;
// none by default.
class KnownZeros {
public:
    static constexpr int kMaxSpans = 4;
    struct Span {
        size_t begin = 0;
        size_t end = 0;
    };

    KnownZeros() = default;
    KnownZeros(size_t begin, size_t end) { (void)add(begin, end); }

    // False (and nothing added) when full, or when the span is empty or not after
    // the last one.
    bool add(size_t begin, size_t end) {
        if (count_ == kMaxSpans || begin >= end || (count_ > 0 && begin < spans_[count_ - 1].end)) {
            return false;
        }
        spans_[count_++] = {begin, end};
        return true;
    }
    int count() const { return count_; }
    const Span& operator[](int i) const { return spans_[i]; }

private:
    Span spans_[kMaxSpans];
    int count_ = 0;
};

// Encodes `n` bytes of `block` into `out`, which has room for maxEncodedSize(n)
// bytes; returns the encoded length. The bytes `zeros` names are taken as zero
// without being read.
size_t encodeBlock(const uint8_t* block, size_t n, uint8_t* out, const KnownZeros& zeros = {});

// True when `encodedLength` bytes are a well-formed encoding of a block of `n`
// bytes (what decodeBlock then accepts). Reads only the record headers.
bool checkEncoding(const uint8_t* encoded, size_t encodedLength, size_t n);

// Decodes `encodedLength` bytes into all `n` bytes of `block` (zeros included).
// False when the encoding is malformed or does not fit `n` (the block's content
// is then unspecified).
// The bytes `zeros` names already hold zeros: the zeros the encoding gives there
// are not written again.
bool decodeBlock(const uint8_t* encoded, size_t encodedLength, uint8_t* block, size_t n,
                 const KnownZeros& zeros = {});

// Calls visit(offset, bytes, length) for each run of bytes a well-formed encoding
// gives as they stand (the rest of its block is zero), in order: written onto a
// block of zeros they decode it.
template <typename Visit>
void forEachLiteral(const uint8_t* encoded, size_t encodedLength, Visit&& visit) {
    size_t at = 0;
    size_t pos = 0;
    while (encodedLength - at >= 8) {
        uint32_t zeros;
        uint32_t literal;
        __builtin_memcpy(&zeros, encoded + at, 4);
        __builtin_memcpy(&literal, encoded + at + 4, 4);
        pos += zeros;
        at += 8;
        if (literal > encodedLength - at) {
            return;
        }
        if (literal != 0) {
            visit(pos, encoded + at, static_cast<size_t>(literal));
        }
        pos += literal;
        at += literal;
    }
}

}  // namespace vexa::ipc
