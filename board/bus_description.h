// Description of a simulated board and the slaves on its bus: parsed from a JSON
// bus file, or the built-in demo bus.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hw/qornet_registers.h"
#include "platform/base/result.h"

namespace vexa::board {

enum class SlaveKind { Input, Output, Mixed };

struct ParamRange {
    std::uint16_t min = 0;
    std::uint16_t max = 0xFFFF;
};

struct SlaveConfig {
    // For a mixed slave either ID of its address (0x0xx or 0x2xx) may be given; it
    // is listed under both.
    hw::SlaveId id = 0;
    SlaveKind kind = SlaveKind::Input;
    // Points of the slave: 1-64. A mixed slave has points / 2 input and points / 2
    // output points (its kind/size word reports all of them).
    int points = 1;
    std::uint16_t model = 0;
    std::uint16_t sensingLevel = 100;
    std::array<std::uint16_t, hw::INFO_PARAM_COUNT> params{};  // parameter n at [n - 1]
    std::array<ParamRange, hw::INFO_PARAM_COUNT> paramRanges{};
    std::uint32_t readOnlyParams = 0;  // bit n - 1 set: parameter n is read-only
};

struct BusDescription {
    std::array<std::uint16_t, hw::SETTINGS_COUNT> settings{
        hw::SETTING_DEFAULT[0], hw::SETTING_DEFAULT[1], hw::SETTING_DEFAULT[2],
        hw::SETTING_DEFAULT[3], hw::SETTING_DEFAULT[4]};
    std::uint16_t firmwareVersion = 0x0110;
    std::uint8_t boardId = hw::PCI_DEFAULT_BOARD_ID;
    std::uint8_t variant = hw::PCI_DEFAULT_VARIANT;
    std::vector<SlaveConfig> slaves;
};

// Largest bus file: a full bus (256 input and 256 output slaves with every
// field written out) takes well under a tenth of it.
inline constexpr std::size_t kMaxBusFileBytes = 1u << 20;

// Reads and checks a bus file. The error is one line naming the file, the entry
// and the field, e.g. "bus.json: slaves[2].points: must be 1-64"; a key given
// twice in one object, or a file larger than kMaxBusFileBytes, is refused.
Result<BusDescription, std::string> parseBusFile(const std::string& path);
// The same for text already in memory; `name` stands for the file in errors.
Result<BusDescription, std::string> parseBusText(std::string_view text, const std::string& name);

// One slave written as a bus file's slave entry (for control commands that add a
// slave); errors read "slave.points: must be 1-64". The fit on the bus is checked
// when it is added.
Result<SlaveConfig, std::string> parseSlaveText(std::string_view text);

// Checks one slave against the bus (ID, points, image overlap on each side).
// Returns an empty text when it fits.
std::string checkSlave(const SlaveConfig& slave, const std::vector<SlaveConfig>& others);

// The built-in demo bus: input, output and mixed slaves of several sizes and
// models, a wide slave whose ID is not a multiple of 16, slaves sharing image words.
BusDescription demoBus();

const char* kindName(SlaveKind kind);

}  // namespace vexa::board
