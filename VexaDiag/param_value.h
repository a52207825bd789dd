// Reading the numbers typed in the slave parameter dialog. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::diag {

// A decimal number as the platform's atoi reads it: leading blanks, a sign, then
// the digits up to the first other character; no digits gives 0. The magnitude is
// capped (no overflow).
long long readDecimal(const std::string& text);

// The value typed in the edit (its first 50 characters). False when the number lies
// outside 0-65535: such a value is refused, not cut to its low 16 bits.
bool parseParamValue(const std::string& text, std::uint16_t& value);

}  // namespace vexa::diag
