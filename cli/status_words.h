// The error status bits of the master flags and of a slave's status (QorGetErrorStatus)
// in words, shared by qor and vexa-mqtt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor {

// The set bits in words, in bit order of the tables; bits without words as "bit N".
std::vector<std::string> masterWords(std::uint32_t flags);
std::vector<std::string> slaveWords(std::uint32_t status);

// The words joined with ", ".
std::string joinWords(const std::vector<std::string>& words);

}  // namespace qor
