// Result texts: the text number of every result code and the text stored under each
// number, in English and Japanese. The texts are the library's string resources; they
// are held here as UTF-8 and converted to the process's narrow encoding by the caller.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::dll {

enum class TextLanguage { English, Japanese };

// The text number under which the text of `code` is stored. Most codes use their own
// number; codes 7-11 use 5-9, 20217/20218 use 25006/25007, 25006/25007 use 25008/25009;
// every code that is not a result code of the system (5 and 6 included) uses
// kReservedTextNumber.
std::uint32_t textNumberFor(std::uint32_t code);

inline constexpr std::uint32_t kReservedTextNumber = 34463;

// The UTF-8 text stored under `textNumber`, or an empty view when no text has that number.
std::string_view storedText(std::uint32_t textNumber, TextLanguage language);

// The UTF-8 text of `code` in `language`: storedText(textNumberFor(code), language).
std::string_view resultText(std::uint32_t code, TextLanguage language);

}  // namespace vexa::dll
