// The texts of the monitor tool for the raw words the library gives: the master
// error word, a slave's error word, a slave's network information (I/O type,
// sensing level, model code), and the built-in slave model table.
//
// The tables are generated at build time from hw/slave_models.json, the data file
// the board simulator's buses take their model codes from (status_tables.cmake).
// Plain functions of their arguments: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::diag {

// A text in English and Japanese (UTF-8).
struct BilingualText {
    const char* en;
    const char* ja;
    const char* in(bool japanese) const { return japanese ? ja : en; }
};

// One condition of a status word: its bit and its text.
struct BitText {
    std::uint32_t mask;
    BilingualText text;
};

struct IoTypeText {
    int code;
    BilingualText text;
};

// One row of the model table: 102 bytes, the model code and its text in 50 wide
// characters, zero-terminated and zero-padded.
struct ModelRecord {
    std::uint16_t code;
    char16_t text[50];
};
static_assert(sizeof(ModelRecord) == 102);

inline constexpr int kModelRows = 281;
// kModelRows rows in ascending code order, then the end row {0xFFFF, "End"}.
extern const ModelRecord ModelTable[kModelRows + 1];
extern const std::array<BitText, 4> MasterErrorText;  // in test order
extern const std::array<BitText, 10> SlaveErrorText;  // in test order
extern const std::array<IoTypeText, 3> IoTypeTexts;   // codes 0, 1, 2

// Words of the slave network information record (QorGetSlaveNetInfo, nine words).
inline constexpr int kNetInfoWords = 9;
inline constexpr int kNetInfoSensingLevel = 1;  // information word 0x28
inline constexpr int kNetInfoKindSize = 4;      // information word 0x2B
inline constexpr int kNetInfoModelCode = 5;     // information word 0x2C

// The texts of the set bits that have a row, in table order, joined; each ends
// with ", ". Empty when no known bit is set (any set bit is still a master error).
std::string masterErrorText(std::uint32_t masterFlags, bool japanese);
// One line per set bit that has a row, in table order.
std::vector<std::string> slaveErrorLines(std::uint32_t errorWord, bool japanese);
// The word in lower-case hexadecimal without leading zeros ("220001", "0").
std::string extendedStatus(std::uint32_t errorWord);
// "In", "Out", "Mix" from bits 7-6 of word 4; empty for code 3 (no text of its own).
std::string ioTypeText(const std::uint16_t (&netInfo)[kNetInfoWords], bool japanese);
// The model text of `modelCode` by a linear search that stops at the end row;
// "-" when the code is not in the table (0xFFFF never matches).
std::string lookupModelText(std::uint16_t modelCode);

}  // namespace vexa::diag
