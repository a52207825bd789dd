// Fixed-size UTF-16 text fields of the device record and the request blocks, and their
// conversion from and to the UTF-8 text of the kernel's registry and properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::driver {

// Writes `text` (UTF-8; invalid bytes become U+FFFD) into `out` as UTF-16, cut at a
// character boundary to at most `units - 1` units, zero-terminated and zero-padded.
void setWide(char16_t* out, std::size_t units, std::string_view text);
template <std::size_t N>
void setWide(char16_t (&out)[N], std::string_view text) {
    setWide(out, N, text);
}

// The zero-terminated UTF-16 text in `in` (at most `units` units) as UTF-8.
std::string wideToUtf8(const char16_t* in, std::size_t units);
template <std::size_t N>
std::string wideToUtf8(const char16_t (&in)[N]) {
    return wideToUtf8(in, N);
}

// Number of Unicode characters in a UTF-8 text, and its first `count` characters.
std::size_t utf8Length(std::string_view text);
std::string utf8Prefix(std::string_view text, std::size_t count);

// ASCII case-insensitive equality (device names are matched this way).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vexa::driver
