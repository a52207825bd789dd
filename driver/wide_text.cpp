/*
 * Converts between UTF-8 text and fixed-size, zero-terminated UTF-16 fields. decodeOne reads one
 * UTF-8 character at a time for setWide, utf8Length and utf8Prefix, so all three treat a malformed
 * byte the same way, as one character. appendUtf8 encodes each character that wideToUtf8 assembles
 * from single units or surrogate pairs, and equalsIgnoreCase is a separate byte-wise comparison.
 */
#include "driver/wide_text.h"

#include <cstring>

namespace vexa::driver {
namespace {

// Decodes one UTF-8 character at text[pos]; advances pos. Malformed input gives U+FFFD
// and consumes one byte.
char32_t decodeOne(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The last continuation byte sits at pos + extra, so that index must be below size. A
    // truncated sequence at the end gives U+FFFD for its lead byte alone, and each byte after it
    // is decoded on a later call.
    if (pos + extra >= text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Holds the smallest code point each length may carry, indexed by extra. Overlong forms such
    // as C0 80, which decodes to 0 and is below 0x80, are refused, as are values past U+10FFFF and
    // surrogates.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += extra + 1;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void setWide(char16_t* out, std::size_t units, std::string_view text) {
    if (units == 0) {
        return;
    }
    // Zeroing every unit first supplies the terminator and the padding. The loop stops at units -
    // 1, so the last unit always stays zero.
    std::memset(out, 0, units * sizeof(char16_t));
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decodeOne(text, pos);
        const std::size_t need = cp >= 0x10000 ? 2 : 1;
        // A pair is written whole or not at all, so the cut never splits a character. With units 3
        // and a four-byte character after one unit, 1 + 2 > 2 stops the copy.
        if (used + need > units - 1) {
            break;
        }
        if (need == 2) {
            // For example, U+1F600 gives v = 0xF600 and the units 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            out[used++] = static_cast<char16_t>(0xD800 + (v >> 10));
            out[used++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out[used++] = static_cast<char16_t>(cp);
        }
    }
}

std::string wideToUtf8(const char16_t* in, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units && in[i] != 0; ++i) {
        char32_t cp = in[i];
        // A high surrogate joins the next unit only when that unit is a low surrogate inside the
        // field; any other lone surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::size_t utf8Length(std::string_view text) {
    std::size_t count = 0;
    // Each malformed byte counts as one character, just as it becomes one U+FFFD in setWide.
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        decodeOne(text, pos);
    }
    return count;
}

std::string utf8Prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        decodeOne(text, pos);
    }
    // Returns the input's own bytes, with malformed ones unchanged rather than replaced.
    return std::string(text.substr(0, pos));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only ASCII letters are folded; other bytes, including each byte of a multi-byte
        // character, must match exactly.
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace vexa::driver
