// Firmware lines as the bus processor takes them: Intel HEX records, and the
// firmware memory they are programmed into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::board {

struct HexRecord {
    static constexpr std::uint8_t kData = 0x00;
    static constexpr std::uint8_t kEnd = 0x01;
    static constexpr std::uint8_t kSegmentBase = 0x02;
    static constexpr std::uint8_t kSegmentStart = 0x03;
    static constexpr std::uint8_t kLinearBase = 0x04;
    static constexpr std::uint8_t kLinearStart = 0x05;

    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::vector<std::uint8_t> data;
};

// Parses ":LLAAAATT<data>CC" (without the line end). Nothing when the text is not
// a well-formed record: a bad character, a length that disagrees with the byte
// count, a wrong checksum or an unknown record type.
std::optional<HexRecord> parseHexRecord(std::string_view line);
// Formats a record with its checksum, without the line end.
std::string formatHexRecord(const HexRecord& record);

// The firmware memory of an update session. Answers are FIRM_RESULT_* values.
class FirmwareImage {
public:
    FirmwareImage();
    std::uint16_t program(const HexRecord& record, bool writeFails);
    std::uint16_t verify(const HexRecord& record);
    // An end record was programmed after the version word had been.
    bool complete() const { return complete_; }
    std::uint16_t version() const;

private:
    bool addressRecord(const HexRecord& record);
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> written_;
    std::uint32_t base_ = 0;
    bool complete_ = false;
};

}  // namespace vexa::board
