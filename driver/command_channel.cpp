/*
 * Drives the board's command register and the slave directory kept in the hardware context. Each
 * sequence starts with a clear command, writes a command code and then polls REG_HANDSHAKE for a
 * running or done bit, returning a CommandOutcome. Overloads taking a HardwareContext run the
 * whole sequence on a context the caller holds. Those taking a DeviceRecord go through
 * BoardSteps::stepwise, one register access per step, and report NotInitialised whenever a step
 * cannot run. Directory refresh and address recognition store the info-block addresses and point
 * counts that the parameter commands then use to find a slave's info block.
 */
#include "driver/command_channel.h"

#include "driver/hardware_context.h"
#include "driver/register_access.h"
#include "platform/kernel/clock.h"

namespace vexa::driver {

namespace {

constexpr std::uint32_t kClearStallUs = 1000;
constexpr std::uint32_t kPollStallUs = 10;
constexpr std::uint32_t kDirectoryPollMs = 10;
constexpr std::uint32_t kRecognitionSettleMs = 500;
constexpr std::uint32_t kRecognitionPollMs = 100;
constexpr std::uint32_t kParameterSettleMs = 100;
// 100 000 us, a 100 ms stall after an ID change command before polling starts.
constexpr std::uint32_t kIdChangeSettleUs = 100'000;
constexpr std::uint32_t kIdChangePollUs = 100;
constexpr int kFirstParameter = 1;
constexpr int kLastParameter = hw::INFO_PARAM_COUNT;
// Bits of the slave status dword checked after a parameter write.
constexpr std::uint32_t kSlaveStatusBit2 = 0x4;
constexpr std::uint32_t kSlaveStatusBit3 = 0x8;

bool initialised(const HardwareContext& hw) {
    return hw.initialised != 0;
}

// Every sequence starts here: the clear command cancels whatever an earlier
// sequence left running.
void clearStep(HardwareContext& hw) {
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_CLEAR);
    StallMicroseconds(kClearStallUs);
}

// Polls REG_HANDSHAKE after a stall of `stallUs` until `bit` reads `wanted`, at
// most `polls` times.
bool pollHandshake(const HardwareContext& hw, std::uint16_t bit, bool wanted, std::uint32_t stallUs,
                   std::uint32_t polls) {
    // A stall precedes every read, and a board found gone ends the loop early with false, the same
    // result as a time-out.
    for (std::uint32_t i = 0; i < polls && !boardGone(hw); ++i) {
        StallMicroseconds(stallUs);
        if (((ReadWord(hw, hw::REG_HANDSHAKE) & bit) != 0) == wanted) {
            return true;
        }
    }
    return false;
}

bool masterReady(const HardwareContext& hw) {
    return hw::masterReady(ReadWord(hw, hw::REG_MASTER_STATUS));
}

// Reads REG_HANDSHAKE in one step; false when the board is gone.
bool readHandshake(BoardSteps& steps, std::uint16_t& value) {
    return steps.run([&](HardwareContext& hw) { value = ReadWord(hw, hw::REG_HANDSHAKE); });
}

// Waits, measured on the performance counter, until the completion bit of an
// earlier command has fallen.
CommandOutcome waitCompletionBitFallen(BoardSteps& steps) {
    std::int64_t frequency = 0;
    const std::int64_t start = kernel::queryPerformanceCounter(&frequency);
    // The limit in counter ticks: frequency / 1000 ticks per millisecond, so a 10 MHz counter
    // gives 10 000 ticks times kCompletionBitFallLimitMs.
    const std::int64_t limit = frequency / 1000 * kCompletionBitFallLimitMs;
    for (;;) {
        std::uint16_t handshake = 0;
        if (!readHandshake(steps, handshake)) {
            return CommandOutcome::NotInitialised;
        }
        if ((handshake & hw::HS_COMMAND_DONE) == 0) {
            return CommandOutcome::Done;
        }
        if (kernel::queryPerformanceCounter() - start >= limit) {
            return CommandOutcome::Timeout;
        }
        // Busy-waits with a processor yield between reads, each read running as its own step.
        kernel::yieldProcessor();
    }
}

// Reads the board's directory word of every ID into the SlaveDirectory, one word
// per step.
bool readDirectoryAddresses(BoardSteps& steps) {
    for (int slot = 0; slot < hw::SLAVE_SLOTS; ++slot) {
        // The board keeps one directory word per slave ID; only a block address that differs from
        // the stored one is written with setDirectoryAddress.
        const auto address =
            static_cast<hw::BoardAddress>(hw::REG_SLAVE_DIRECTORY + hw::slotSlaveId(slot));
        const bool ran = steps.run([&](HardwareContext& hw) {
            const std::uint16_t block = ReadWord(hw, address);
            if (block != hw.infoBlockAddress[slot]) {
                setDirectoryAddress(hw, slot, block);
            }
        });
        if (!ran) {
            return false;
        }
    }
    return true;
}

// Point counts of every present slave from its information word 0x2B; absent slots
// keep their old counts.
bool readPointCounts(BoardSteps& steps) {
    for (int slot = 0; slot < hw::SLAVE_SLOTS; ++slot) {
        const bool ran = steps.run([&](HardwareContext& hw) {
            const std::uint16_t block = hw.infoBlockAddress[slot];
            // An info-block address of 0 marks an absent slave.
            if (block == 0) {
                return;
            }
            const std::uint16_t word =
                ReadWord(hw, static_cast<hw::BoardAddress>(block + hw::INFO_KIND_SIZE));
            // A word that pointCountsOf rejects leaves the slot's counts as they were.
            if (const auto counts = pointCountsOf(word)) {
                setPointCounts(hw, slot, *counts);
            }
        });
        if (!ran) {
            return false;
        }
    }
    return true;
}

// Shared by both RefreshDirectory overloads. It checks that the master is ready, issues the
// refresh after a clear and waits for an earlier completion bit to fall. It then polls for the new
// bit every 10 ms, up to kDirectoryRefreshPolls times, and reads addresses and point counts. Any
// step that cannot run yields NotInitialised.
CommandOutcome refreshDirectory(BoardSteps steps) {
    bool ready = false;
    if (!steps.run([&](HardwareContext& hw) { ready = masterReady(hw); })) {
        return CommandOutcome::NotInitialised;
    }
    if (!ready) {
        return CommandOutcome::MasterNotReady;
    }
    if (!steps.run([](HardwareContext& hw) {
            clearStep(hw);
            WriteDword(hw, hw::REG_COMMAND, hw::CMD_DIRECTORY_REFRESH);
        })) {
        return CommandOutcome::NotInitialised;
    }
    // Waiting for the bit to fall first keeps a completion bit left by an earlier command from
    // being taken as this one's.
    if (const CommandOutcome fallen = waitCompletionBitFallen(steps);
        fallen != CommandOutcome::Done) {
        return fallen;
    }
    bool done = false;
    for (std::uint32_t i = 0; i < kDirectoryRefreshPolls && !done; ++i) {
        BusyWaitMilliseconds(kDirectoryPollMs);
        std::uint16_t handshake = 0;
        if (!readHandshake(steps, handshake)) {
            return CommandOutcome::NotInitialised;
        }
        done = (handshake & hw::HS_COMMAND_DONE) != 0;
    }
    if (!done) {
        return CommandOutcome::Timeout;
    }
    // Addresses come first because readPointCounts uses the infoBlockAddress values they store; it
    // is skipped when the address pass fails.
    if (!readDirectoryAddresses(steps) || !readPointCounts(steps)) {
        return CommandOutcome::NotInitialised;
    }
    return CommandOutcome::Done;
}

// Writes a slave access of `kind` for `id` after the masked error reset and the
// clear step, then waits the settle time of a parameter access.
void startParameterAccess(HardwareContext& hw, hw::SlaveId id, std::uint16_t kind) {
    // Kind and target are written before the command, with a 1 ms stall between; the 100 ms busy
    // wait follows the command.
    WriteWord(hw, hw::REG_CMD_KIND, kind);
    WriteWord(hw, hw::REG_CMD_TARGET, id);
    StallMicroseconds(kClearStallUs);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_SLAVE_ACCESS);
    BusyWaitMilliseconds(kParameterSettleMs);
}

hw::BoardAddress infoBlock(const HardwareContext& hw, hw::SlaveId id) {
    return hw.infoBlockAddress[hw::slaveSlot(id)];
}

// Two tables of two words per ID: input-side IDs index the high table from INPUT_SIDE_BASE, so
// INPUT_SIDE_BASE + 3 lands at REG_STATUS_TABLE_HIGH + 6; other IDs index the low table from 0.
hw::BoardAddress statusAddress(hw::SlaveId id) {
    if (hw::inputSideId(id)) {
        return static_cast<hw::BoardAddress>(hw::REG_STATUS_TABLE_HIGH +
                                             2 * (id - hw::INPUT_SIDE_BASE));
    }
    return static_cast<hw::BoardAddress>(hw::REG_STATUS_TABLE_LOW + 2 * id);
}

bool parameterInRange(int number) {
    return number >= kFirstParameter && number <= kLastParameter;
}

}  // namespace

const char* outcomeName(CommandOutcome outcome) {
    // Any value outside the enumeration yields "?".
    switch (outcome) {
        case CommandOutcome::Done:
            return "done";
        case CommandOutcome::NotInitialised:
            return "not initialised";
        case CommandOutcome::MasterNotReady:
            return "master not ready";
        case CommandOutcome::Timeout:
            return "time-out";
        case CommandOutcome::ParameterError:
            return "parameter error";
        case CommandOutcome::Refused:
            return "refused";
        case CommandOutcome::SlaveStatusBit2:
            return "slave status bit 2";
        case CommandOutcome::SlaveStatusBit3:
            return "slave status bit 3";
        case CommandOutcome::ParameterNumberOutOfRange:
            return "parameter number out of range";
    }
    return "?";
}

// Issues the reset without waiting for the board to finish it.
CommandOutcome ResetErrors(HardwareContext& hw) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    clearStep(hw);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_ERROR_RESET);
    return CommandOutcome::Done;
}

// First half of a split error reset: the clear step runs here and the command write comes later
// through WriteErrorResetInStep, which has no initialised check of its own. A false result means
// the board was not initialised and nothing was written.
bool BeginErrorReset(HardwareContext& hw) {
    if (!initialised(hw)) {
        return false;
    }
    clearStep(hw);
    return true;
}

void WriteErrorResetInStep(const HardwareContext& hw) {
    WriteDwordInService(hw, hw::REG_COMMAND, hw::CMD_ERROR_RESET);
}

// The upper interrupt mask is fully set around the reset command and then rewritten from the
// cached hw.upperMask, so the mask afterwards matches the cached one.
CommandOutcome ResetErrorsMasked(HardwareContext& hw) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    clearStep(hw);
    WritePort(hw, hw::PORT_INT_MASK_HIGH, hw::UPPER_MASK_ALL);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_ERROR_RESET);
    WritePort(hw, hw::PORT_INT_MASK_HIGH, hw.upperMask);
    return CommandOutcome::Done;
}

// Same sequence as the DeviceRecord overload, on a context the caller already holds; both give
// Timeout when the running bit stays set through kStatusRefreshPolls polls of 10 us.
CommandOutcome RequestStatusRefresh(HardwareContext& hw) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    clearStep(hw);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_STATUS_REFRESH);
    return pollHandshake(hw, hw::HS_STATUS_REFRESH_RUNNING, false, kPollStallUs,
                         kStatusRefreshPolls)
               ? CommandOutcome::Done
               : CommandOutcome::Timeout;
}

// Each handshake read is a separate step, so the board may be reached by others between polls; a
// step that cannot run gives NotInitialised.
CommandOutcome RequestStatusRefresh(DeviceRecord& device) {
    BoardSteps steps = BoardSteps::stepwise(device);
    if (!steps.run([](HardwareContext& hw) {
            clearStep(hw);
            WriteDword(hw, hw::REG_COMMAND, hw::CMD_STATUS_REFRESH);
        })) {
        return CommandOutcome::NotInitialised;
    }
    for (std::uint32_t i = 0; i < kStatusRefreshPolls; ++i) {
        StallMicroseconds(kPollStallUs);
        std::uint16_t handshake = 0;
        if (!readHandshake(steps, handshake)) {
            return CommandOutcome::NotInitialised;
        }
        if ((handshake & hw::HS_STATUS_REFRESH_RUNNING) == 0) {
            return CommandOutcome::Done;
        }
    }
    return CommandOutcome::Timeout;
}

CommandOutcome RefreshDirectory(HardwareContext& hw) {
    return refreshDirectory(BoardSteps::held(hw));
}

CommandOutcome RefreshDirectory(DeviceRecord& device) {
    return refreshDirectory(BoardSteps::stepwise(device));
}

// After a fixed 500 ms busy wait, polls every 100 ms with a sleeping wait, up to kRecognitionPolls
// times, for the recognition bit to clear; only directory addresses are reread, not point counts.
CommandOutcome RecognizeAddresses(DeviceRecord& device) {
    BoardSteps steps = BoardSteps::stepwise(device);
    bool ready = false;
    if (!steps.run([&](HardwareContext& hw) { ready = masterReady(hw); })) {
        return CommandOutcome::NotInitialised;
    }
    if (!ready) {
        return CommandOutcome::MasterNotReady;
    }
    if (!steps.run([](HardwareContext& hw) {
            clearStep(hw);
            WriteDword(hw, hw::REG_COMMAND, hw::CMD_ADDRESS_RECOGNITION);
        })) {
        return CommandOutcome::NotInitialised;
    }
    BusyWaitMilliseconds(kRecognitionSettleMs);
    bool running = true;
    for (std::uint32_t i = 0; i < kRecognitionPolls && running; ++i) {
        SleepMilliseconds(kRecognitionPollMs);
        std::uint16_t handshake = 0;
        if (!readHandshake(steps, handshake)) {
            return CommandOutcome::NotInitialised;
        }
        running = (handshake & hw::HS_RECOGNITION_RUNNING) != 0;
    }
    if (running) {
        return CommandOutcome::Timeout;
    }
    return readDirectoryAddresses(steps) ? CommandOutcome::Done : CommandOutcome::NotInitialised;
}

// Unlike a parameter access, no error reset, stall or settle wait precedes the poll, and the
// master status is not checked.
CommandOutcome ReadSlave(HardwareContext& hw, hw::SlaveId id) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    clearStep(hw);
    WriteWord(hw, hw::REG_CMD_KIND, hw::ACCESS_KIND_READ);
    WriteWord(hw, hw::REG_CMD_TARGET, id);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_SLAVE_ACCESS);
    return pollHandshake(hw, hw::HS_COMMAND_DONE, true, kPollStallUs, kSlaveAccessPolls)
               ? CommandOutcome::Done
               : CommandOutcome::Timeout;
}

// The number is checked before the board, so an out-of-range number is reported even on an
// uninitialised board. The value is 0 on every failure; on success it is read from the slave's
// info block, so number 1 is read at infoBlock + INFO_PARAM_REPORTED + 1.
ParameterRead ReadParameter(HardwareContext& hw, hw::SlaveId id, int number) {
    if (!parameterInRange(number)) {
        return {CommandOutcome::ParameterNumberOutOfRange, 0};
    }
    if (!initialised(hw)) {
        return {CommandOutcome::NotInitialised, 0};
    }
    // Its outcome is not checked; the initialised check above already covers the only failure it
    // reports.
    ResetErrorsMasked(hw);
    clearStep(hw);
    startParameterAccess(hw, id, hw::ACCESS_KIND_READ);
    if (!pollHandshake(hw, hw::HS_COMMAND_DONE, true, kPollStallUs, kSlaveAccessPolls)) {
        return {CommandOutcome::Timeout, 0};
    }
    if ((ReadWord(hw, hw::REG_MASTER_STATUS) & hw::MS_PARAM_ACCESS_ERROR) != 0) {
        return {CommandOutcome::ParameterError, 0};
    }
    const auto address =
        static_cast<hw::BoardAddress>(infoBlock(hw, id) + hw::INFO_PARAM_REPORTED + number);
    return {CommandOutcome::Done, ReadWord(hw, address)};
}

CommandOutcome WriteParameter(HardwareContext& hw, hw::SlaveId id, int number,
                              std::uint16_t value) {
    if (!parameterInRange(number)) {
        return CommandOutcome::ParameterNumberOutOfRange;
    }
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    ResetErrorsMasked(hw);
    clearStep(hw);
    // The value goes into the write area of the slave's info block before the write access is
    // started.
    WriteWord(hw, static_cast<hw::BoardAddress>(infoBlock(hw, id) + hw::INFO_PARAM_WRITE + number),
              value);
    startParameterAccess(hw, id, hw::ACCESS_KIND_WRITE_PARAM);
    if (!pollHandshake(hw, hw::HS_COMMAND_DONE, true, kPollStallUs, kSlaveAccessPolls)) {
        return CommandOutcome::Timeout;
    }
    if ((ReadWord(hw, hw::REG_MASTER_STATUS) & hw::MS_PARAM_ACCESS_ERROR) != 0) {
        return CommandOutcome::ParameterError;
    }
    // Bit 2 is checked before bit 3; either one triggers an unmasked error reset and is reported,
    // and a status with both set gives SlaveStatusBit2.
    const std::uint32_t status = ReadDword(hw, statusAddress(id));
    if ((status & kSlaveStatusBit2) != 0) {
        ResetErrors(hw);
        return CommandOutcome::SlaveStatusBit2;
    }
    if ((status & kSlaveStatusBit3) != 0) {
        ResetErrors(hw);
        return CommandOutcome::SlaveStatusBit3;
    }
    return CommandOutcome::Done;
}

// After the masked reset and a clear, a second error reset is written unmasked and given 1 ms
// before the change command; polling starts only after the 100 ms settle stall and then reads
// every 100 us.
CommandOutcome ChangeId(HardwareContext& hw, hw::SlaveId oldId, hw::SlaveId newId) {
    if (!initialised(hw)) {
        return CommandOutcome::NotInitialised;
    }
    ResetErrorsMasked(hw);
    clearStep(hw);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_ERROR_RESET);
    StallMicroseconds(kClearStallUs);
    WriteWord(hw, hw::REG_CMD_KIND, hw::ACCESS_KIND_CHANGE_ID);
    WriteWord(hw, hw::REG_CMD_TARGET, oldId);
    WriteWord(hw, hw::REG_CMD_NEW_ID, newId);
    WriteDword(hw, hw::REG_COMMAND, hw::CMD_SLAVE_ACCESS);
    StallMicroseconds(kIdChangeSettleUs);
    if (!pollHandshake(hw, hw::HS_COMMAND_DONE, true, kIdChangePollUs, kIdChangePolls)) {
        return CommandOutcome::Timeout;
    }
    // A refused change skips the directory refresh.
    if ((ReadWord(hw, hw::REG_MASTER_STATUS) & hw::MS_ID_CHANGE_REFUSED) != 0) {
        return CommandOutcome::Refused;
    }
    // The refresh's outcome is dropped: Done is returned even when the refresh times out or finds
    // the master not ready.
    RefreshDirectory(hw);
    return CommandOutcome::Done;
}

}  // namespace vexa::driver
