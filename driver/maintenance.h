// The board's maintenance dialogue: the settings store behind its unlock and commit
// codes, the watchdog ports, the bus processor reset, and the firmware update (mode
// switch, line by line, version word).
//
// Every routine runs with the device lock held (the caller passes `device.hardware`,
// which the lock guards) and waits only with stalls and busy waits, so it holds the
// lock for its whole run: up to about 1.2 s for a reset, 1.1 s for a settings store
// and 30 s for a firmware line. A context that is not initialised answers
// NotInitialised and touches no port.
#pragma once

#include <cstdint>

#include "driver/command_channel.h"
#include "driver/device_record.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

// Polling limits.
inline constexpr std::uint32_t kCpuResetStallUs = 200'000;
inline constexpr std::uint32_t kCpuAlivePolls = 100'000;  // x 10 us
inline constexpr std::uint32_t kSettingsStoreStallUs = 100'000;
inline constexpr std::uint32_t kSettingsBusyPolls = 100'000;  // x 10 us
inline constexpr std::uint32_t kFirmwareIdleMs = 20;
inline constexpr std::uint32_t kFirmwareSettleMs = 100;
inline constexpr std::uint32_t kFirmwareResultPolls = 300;  // x 100 ms busy wait

using Settings = std::uint16_t[hw::SETTINGS_COUNT];

// Resets the bus processor: CPU_RESET_REQUEST to PORT_CPU_RESET, a stall of 200 ms,
// then polls REG_CPU_ALIVE until it differs from its first reading (up to about 1 s
// more). Timeout when the counter never moves.
CommandOutcome ResetCpu(HardwareContext& hw);

// Writes the five settings between the unlock and the commit code, waits until the
// bus processor has stored them (Timeout when REG_SETTINGS_BUSY stays 1 beyond about
// 1.1 s, with no reset) and then resets the bus processor, whose outcome is not
// reported. The caller has checked the ranges.
CommandOutcome StoreSettings(HardwareContext& hw, const Settings& settings);

// The five setting words as the board shows them.
CommandOutcome ReadSettings(const HardwareContext& hw, Settings& settings);

// Watchdog off (WDT_OFF to PORT_WDT_CONTROL), or on: the time value to PORT_WDT_TIME,
// then WDT_ON. `enable` is 0 or 1 (checked by the caller).
CommandOutcome EnableWatchdog(HardwareContext& hw, bool enable, std::uint16_t time);

// Stops the watchdog and puts the bus processor into firmware update mode.
CommandOutcome EnterFirmwareUpdate(HardwareContext& hw);

enum class FirmwareLineOutcome { Accepted, Rejected, WriteFailed, Timeout, NotInitialised };

// Sends one firmware text line of `length` bytes (1..1023, normally ending in its line
// feed) held in `text` (at least length + 1 bytes): byte length - 1 becomes CR and
// byte length LF, in `text` itself; the length + 1 bytes go to REG_FIRM_BUFFER two to
// a word (earlier byte low); then command FIRM_CMD_PROGRAM (mode 0) or
// FIRM_CMD_VERIFY (any other mode), and the answer is polled every 100 ms up to
// about 30 s.
FirmwareLineOutcome WriteFirmwareLine(HardwareContext& hw, std::int16_t mode, std::uint8_t* text,
                                      int length);

// The bus processor's firmware version word.
CommandOutcome ReadFirmwareVersion(const HardwareContext& hw, std::uint16_t& version);

}  // namespace vexa::driver
