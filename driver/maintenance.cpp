/*
 * Runs the board's maintenance commands. Each routine first refuses an uninitialised context, then
 * writes ports or words. Where the board must answer, the routine polls a status word with stalls
 * or busy waits until the word changes, the poll limit runs out or boardGone reports the board
 * missing. StoreSettings ends by calling ResetCpu.
 */
#include "driver/maintenance.h"

#include "driver/register_access.h"

namespace vexa::driver {

namespace {

constexpr std::uint32_t kPollStallUs = 10;
constexpr std::uint32_t kFirmwarePollMs = 100;

bool initialised(const HardwareContext& hw) {
    return hw.initialised != 0;
}

hw::BoardAddress settingAddress(int k) {
    return static_cast<hw::BoardAddress>(hw::REG_INIT_SETTINGS + k);
}

}  // namespace

CommandOutcome ResetCpu(HardwareContext& hw) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    WritePort(hw, hw::PORT_CPU_RESET, hw::CPU_RESET_REQUEST);
    StallMicroseconds(kCpuResetStallUs);
    // Later readings are only compared with this first one, so any change counts as the processor
    // running, not a particular value. 100,000 polls of 10 us give about 1 s.
    const std::uint16_t first = ReadWord(hw, hw::REG_CPU_ALIVE);
    for (std::uint32_t i = 0; i < kCpuAlivePolls && !boardGone(hw); ++i) {
        StallMicroseconds(kPollStallUs);
        if (ReadWord(hw, hw::REG_CPU_ALIVE) != first) {
            return CommandOutcome::Done;
        }
    }
    return CommandOutcome::Timeout;
}

CommandOutcome StoreSettings(HardwareContext& hw, const Settings& settings) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    WriteWord(hw, hw::REG_SETTINGS_KEY, hw::SETTINGS_UNLOCK_CODE);
    for (int k = 0; k < hw::SETTINGS_COUNT; ++k) {
        WriteWord(hw, settingAddress(k), settings[k]);
    }
    WriteWord(hw, hw::REG_SETTINGS_KEY, hw::SETTINGS_COMMIT_CODE);
    StallMicroseconds(kSettingsStoreStallUs);
    bool stored = false;
    // The loop also stops on a vanished board. stored then stays false and the result is Timeout.
    for (std::uint32_t i = 0; i < kSettingsBusyPolls && !stored && !boardGone(hw); ++i) {
        StallMicroseconds(kPollStallUs);
        stored = ReadWord(hw, hw::REG_SETTINGS_BUSY) != hw::SETTINGS_BUSY;
    }
    if (!stored) {
        return CommandOutcome::Timeout;
    }
    ResetCpu(hw);  // the settings take effect with the reset; its outcome is not reported
    return CommandOutcome::Done;
}

CommandOutcome ReadSettings(const HardwareContext& hw, Settings& settings) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    for (int k = 0; k < hw::SETTINGS_COUNT; ++k) {
        settings[k] = ReadWord(hw, settingAddress(k));
    }
    return CommandOutcome::Done;
}

CommandOutcome EnableWatchdog(HardwareContext& hw, bool enable, std::uint16_t time) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    if (enable) {
        WritePort(hw, hw::PORT_WDT_TIME, time);
        WritePort(hw, hw::PORT_WDT_CONTROL, hw::WDT_ON);
    } else {
        WritePort(hw, hw::PORT_WDT_CONTROL, hw::WDT_OFF);
    }
    return CommandOutcome::Done;
}

CommandOutcome EnterFirmwareUpdate(HardwareContext& hw) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    WritePort(hw, hw::PORT_WDT_CONTROL, hw::WDT_OFF);
    WriteWord(hw, hw::REG_FIRM_MODE, hw::FIRM_MODE_UPDATE);
    return CommandOutcome::Done;
}

FirmwareLineOutcome WriteFirmwareLine(HardwareContext& hw, std::int16_t mode, std::uint8_t* text,
                                      int length) {
    if (!initialised(hw)) {
        return FirmwareLineOutcome::NotInitialised;
    }
    const int n = length;
    // The last byte, normally the line feed, becomes CR and an LF is added after it. For example,
    // "AB\n" with length 3 becomes "AB\r\n", four bytes. A length of 0 would write before the
    // buffer.
    text[n - 1] = '\r';
    text[n] = '\n';
    // Bytes 0..n, two to a word: the earlier byte in bits 0-7, the later in bits 8-15.
    for (int i = 1; i <= n; i += 2) {
        const auto word = static_cast<std::uint16_t>(text[i - 1] | (text[i] << 8));
        WriteWord(hw, static_cast<hw::BoardAddress>(hw::REG_FIRM_BUFFER + (i - 1) / 2), word);
    }
    // An even length leaves an odd byte count, so the last byte goes alone into the low half of
    // the next word. Length 4 sends words (0,1) and (2,3), then byte 4 in word 2. Length 3 sends
    // only (0,1) and (2,3).
    if (n % 2 == 0) {
        WriteWord(hw, static_cast<hw::BoardAddress>(hw::REG_FIRM_BUFFER + n / 2), text[n]);
    }
    WriteWord(hw, hw::REG_FIRM_COMMAND, hw::FIRM_CMD_IDLE);
    BusyWaitMilliseconds(kFirmwareIdleMs);
    WriteWord(hw, hw::REG_FIRM_COMMAND, mode == 0 ? hw::FIRM_CMD_PROGRAM : hw::FIRM_CMD_VERIFY);
    BusyWaitMilliseconds(kFirmwareSettleMs);
    // Starting at BUSY sends the loop into its polls. If the board is gone before any read, BUSY
    // remains and is reported as Timeout. 300 waits of 100 ms give about 30 s.
    std::uint16_t answer = hw::FIRM_RESULT_BUSY;
    for (std::uint32_t i = 0;
         i < kFirmwareResultPolls && answer == hw::FIRM_RESULT_BUSY && !boardGone(hw); ++i) {
        BusyWaitMilliseconds(kFirmwarePollMs);
        answer = ReadWord(hw, hw::REG_FIRM_RESULT);
    }
    switch (answer) {
        case hw::FIRM_RESULT_BUSY:
            return FirmwareLineOutcome::Timeout;
        case hw::FIRM_RESULT_REJECTED:
            return FirmwareLineOutcome::Rejected;
        case hw::FIRM_RESULT_WRITE_FAILED:
            return FirmwareLineOutcome::WriteFailed;
        // Any answer other than the three named codes counts as Accepted.
        default:
            return FirmwareLineOutcome::Accepted;
    }
}

CommandOutcome ReadFirmwareVersion(const HardwareContext& hw, std::uint16_t& version) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    version = ReadWord(hw, hw::REG_FIRM_VERSION);
    return CommandOutcome::Done;
}

}  // namespace vexa::driver
