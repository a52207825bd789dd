#include "platform/ipc/block_codec.h"

#include <algorithm>
#include <cstring>

namespace vexa::ipc {
namespace {

void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Compared against in steps while a run of zeros goes on: the C library's memcmp
// is vectorised for the machine it runs on, several times faster on long runs of
// zeros than a loop written here.
constexpr size_t kZeroStep = 4096;
constexpr uint8_t kZeros[kZeroStep] = {};

// Length of the run of zero bytes at `p` (at most `n`).
size_t zeroRun(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + kZeroStep <= n; i += kZeroStep) {
        if (std::memcmp(p + i, kZeros, kZeroStep) != 0) {
            break;
        }
    }
    for (; i + 256 <= n; i += 256) {
        if (std::memcmp(p + i, kZeros, 256) != 0) {
            break;
        }
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) {
            break;
        }
    }
    while (i < n && p[i] == 0) {
        ++i;
    }
    return i;
}

// A block being encoded, with the spans its owner knows to be zero.
struct Source {
    const uint8_t* block;
    size_t n;
    const KnownZeros& zeros;

    // Length of the run of zero bytes at `pos`: known spans are skipped, not read.
    size_t zerosAt(size_t pos) const {
        size_t at = pos;
        for (int s = 0; s < zeros.count() && at < n; ++s) {
            const KnownZeros::Span& span = zeros[s];
            if (at >= span.end) {
                continue;
            }
            if (at < span.begin) {
                const size_t until = std::min(n, span.begin);
                at += zeroRun(block + at, until - at);
                if (at < until) {
                    return at - pos;
                }
            }
            at = std::min(n, span.end);
        }
        if (at < n) {
            at += zeroRun(block + at, n - at);
        }
        return at - pos;
    }

    // Where the next known span begins at or after `pos` (n when none does); inside
    // a span, `pos` itself.
    size_t nextSpan(size_t pos) const {
        for (int s = 0; s < zeros.count(); ++s) {
            if (pos < zeros[s].end) {
                return std::min(n, std::max(pos, zeros[s].begin));
            }
        }
        return n;
    }

    // Length of the literal at `pos`: up to the next run of at least kMinZeroRun
    // zeros, a known span, or the end; *zerosAfter is the length of the zeros there.
    // A literal never takes in a known span: its bytes are not read.
    size_t literalAt(size_t pos, size_t* zerosAfter) const {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHighs = 0x8080808080808080ull;
        const size_t stop = nextSpan(pos);
        size_t i = pos;
        *zerosAfter = 0;
        while (i < stop) {
            if (i + 8 <= stop) {
                uint64_t w;
                std::memcpy(&w, block + i, 8);
                if (((w - kOnes) & ~w & kHighs) == 0) {  // no zero byte in these eight
                    i += 8;
                    continue;
                }
            }
            if (block[i] != 0) {
                ++i;
                continue;
            }
            const size_t z = zerosAt(i);
            if (z >= kMinZeroRun || i + z >= stop) {
                *zerosAfter = z;
                return i - pos;
            }
            i += z;
        }
        if (i < n) {
            *zerosAfter = zerosAt(i);
        }
        return i - pos;
    }
};

}  // namespace

size_t encodeBlock(const uint8_t* block, size_t n, uint8_t* out, const KnownZeros& zeros) {
    const Source source{block, n, zeros};
    size_t at = 0;
    size_t pos = 0;
    size_t run = source.zerosAt(0);
    for (;;) {
        pos += run;
        if (pos == n) {
            break;  // trailing zeros are implied
        }
        size_t zerosAfter = 0;
        const size_t literal = source.literalAt(pos, &zerosAfter);
        put32(out + at, static_cast<uint32_t>(run));
        put32(out + at + 4, static_cast<uint32_t>(literal));
        std::memcpy(out + at + 8, block + pos, literal);
        at += 8 + literal;
        pos += literal;
        run = zerosAfter;
    }
    return at;
}

bool checkEncoding(const uint8_t* encoded, size_t encodedLength, size_t n) {
    size_t at = 0;
    size_t pos = 0;
    while (at < encodedLength) {
        if (encodedLength - at < 8) {
            return false;
        }
        const size_t zeros = get32(encoded + at);
        const size_t literal = get32(encoded + at + 4);
        at += 8;
        if (zeros > n - pos || literal > n - pos - zeros || literal > encodedLength - at) {
            return false;
        }
        pos += zeros + literal;
        at += literal;
    }
    return true;
}

bool decodeBlock(const uint8_t* encoded, size_t encodedLength, uint8_t* block, size_t n,
                 const KnownZeros& known) {
    // Writes `count` zeros at `from`, leaving out the spans that hold them already.
    const auto zero = [block, &known](size_t from, size_t count) {
        const size_t end = from + count;
        for (int s = 0; s < known.count() && from < end; ++s) {
            const KnownZeros::Span& span = known[s];
            if (from >= span.end) {
                continue;
            }
            const size_t until = std::min(end, span.begin);
            if (from < until) {
                std::memset(block + from, 0, until - from);
            }
            from = std::max(from, span.end);
        }
        if (from < end) {
            std::memset(block + from, 0, end - from);
        }
    };
    size_t at = 0;
    size_t pos = 0;
    while (at < encodedLength) {
        if (encodedLength - at < 8) {
            return false;
        }
        const size_t zeros = get32(encoded + at);
        const size_t literal = get32(encoded + at + 4);
        at += 8;
        if (zeros > n - pos || literal > n - pos - zeros || literal > encodedLength - at) {
            return false;
        }
        zero(pos, zeros);
        pos += zeros;
        if (literal != 0) {
            std::memcpy(block + pos, encoded + at, literal);
        }
        pos += literal;
        at += literal;
    }
    zero(pos, n - pos);  // a null block has n == 0
    return true;
}

}  // namespace vexa::ipc
