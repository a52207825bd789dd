#include "platform/ipc/block_codec.h"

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

// Length of the run of zero bytes at `p` (at most `n`).
size_t zeroRun(const uint8_t* p, size_t n) {
    size_t i = 0;
    // 512 bytes a step while they are all zero: one branch per step over an OR of
    // fixed width, which the compiler turns into vector instructions.
    for (; i + 512 <= n; i += 512) {
        uint64_t w[64];
        std::memcpy(w, p + i, sizeof w);
        uint64_t any = 0;
        for (uint64_t x : w) {
            any |= x;
        }
        if (any != 0) {
            break;
        }
    }
    // Then sixty-four bytes a step.
    for (; i + 64 <= n; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) {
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

// Length of the literal starting at `p`: up to the next run of at least
// kMinZeroRun zeros, or to the end; *zerosAfter is the length of that run.
size_t literalRun(const uint8_t* p, size_t n, size_t* zerosAfter) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    size_t i = 0;
    *zerosAfter = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (((w - kOnes) & ~w & kHighs) == 0) {  // no zero byte in these eight
                i += 8;
                continue;
            }
        }
        if (p[i] != 0) {
            ++i;
            continue;
        }
        const size_t z = zeroRun(p + i, n - i);
        if (z >= kMinZeroRun || i + z == n) {
            *zerosAfter = z;
            return i;
        }
        i += z;
    }
    return i;
}

}  // namespace

size_t encodeBlock(const uint8_t* block, size_t n, uint8_t* out) {
    size_t at = 0;
    size_t pos = 0;
    size_t zeros = zeroRun(block, n);
    for (;;) {
        pos += zeros;
        if (pos == n) {
            break;  // trailing zeros are implied
        }
        size_t zerosAfter = 0;
        const size_t literal = literalRun(block + pos, n - pos, &zerosAfter);
        put32(out + at, static_cast<uint32_t>(zeros));
        put32(out + at + 4, static_cast<uint32_t>(literal));
        std::memcpy(out + at + 8, block + pos, literal);
        at += 8 + literal;
        pos += literal;
        zeros = zerosAfter;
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

bool decodeBlock(const uint8_t* encoded, size_t encodedLength, uint8_t* block, size_t n) {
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
        if (zeros != 0) {
            std::memset(block + pos, 0, zeros);
        }
        pos += zeros;
        if (literal != 0) {
            std::memcpy(block + pos, encoded + at, literal);
        }
        pos += literal;
        at += literal;
    }
    if (n != pos) {
        std::memset(block + pos, 0, n - pos);  // a null block has n == 0
    }
    return true;
}

}  // namespace vexa::ipc
