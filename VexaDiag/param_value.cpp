/*
 * Turns the text typed in the parameter edit into a 16-bit value. readDecimal scans the text the
 * way atoi does, and parseParamValue refuses any result outside 0-65535.
 */
#include "VexaDiag/param_value.h"

#include <cctype>

namespace vexa::diag {
namespace {

constexpr std::size_t kTextLimit = 50;
constexpr long long kMagnitudeCap = 1'000'000'000'000LL;

}  // namespace

long long readDecimal(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Digits that come after the cap is reached are skipped, so the value stays far below the
        // long long limit; a 20-digit text still reads as a number above 65535.
        if (value < kMagnitudeCap) {
            value = value * 10 + (text[i] - '0');
        }
    }
    return negative ? -value : value;
}

bool parseParamValue(const std::string& text, std::uint16_t& value) {
    const long long number = readDecimal(text.substr(0, kTextLimit));
    // For example, "70000" and "-1" are refused, while "abc" reads as 0 and is accepted.
    if (number < 0 || number > 0xFFFF) {
        return false;
    }
    value = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace vexa::diag
