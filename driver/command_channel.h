// The command dialogue with the board's bus processor: every sequence writes a
// command to REG_COMMAND and polls REG_HANDSHAKE with fixed delays and retry
// limits. There is no completion interrupt.
//
// Every sequence except RecognizeAddresses and the stepwise forms runs with the device lock held
// (the caller passes `device.hardware`, which the lock guards) and waits only with stalls and busy
// waits. A context that is not initialised answers NotInitialised and touches no port. A time-out
// leaves the command written; the clear step at the start of the next sequence cancels it.
#pragma once

#include <cstdint>

#include "driver/device_record.h"
#include "driver/register_access.h"
#include "hw/qornet_registers.h"

namespace vexa::driver {

// How a sequence reaches the board. Held: the caller holds the device lock for the
// whole sequence. Stepwise: every step takes the device lock for its own accesses
// (a command write with its clear step, one poll, one directory word), so each
// address/data access stays indivisible against every other request's and against
// the interrupt service (the primitives run in step with it), while the waits
// between steps hold no lock. A step finds the board stopped meanwhile by
// `initialised` and the sequence ends with NotInitialised.
class BoardSteps {
public:
    static BoardSteps held(HardwareContext& hw) { return BoardSteps(&hw, nullptr); }
    static BoardSteps stepwise(DeviceRecord& device) { return BoardSteps(nullptr, &device); }

    // Runs step(hw) with the board's context; false, without running it, when no
    // board is set up behind the device.
    template <typename F>
    bool run(F&& step) {
        if (device_ == nullptr) {
            return runOn(*held_, step);
        }
        kernel::SpinLockGuard guard(device_->deviceLock);
        return runOn(device_->hardware, step);
    }

private:
    BoardSteps(HardwareContext* held, DeviceRecord* device) : held_(held), device_(device) {}
    template <typename F>
    static bool runOn(HardwareContext& hw, F& step) {
        if (hw.initialised == 0 || boardGone(hw)) {
            return false;
        }
        step(hw);
        return true;
    }

    HardwareContext* held_;
    DeviceRecord* device_;
};

enum class CommandOutcome {
    Done,
    NotInitialised,
    MasterNotReady,
    Timeout,
    ParameterError,   // master status: parameter access error
    Refused,          // master status: ID change refused
    SlaveStatusBit2,  // the slave's status double word has bit 2 set after a write
    SlaveStatusBit3,  // ... bit 3
    ParameterNumberOutOfRange,
};

const char* outcomeName(CommandOutcome outcome);

// Polling limits of the sequences.
inline constexpr std::uint32_t kStatusRefreshPolls = 1'000'000;  // x 10 us
inline constexpr std::uint32_t kDirectoryRefreshPolls = 8000;    // x 10 ms busy wait
inline constexpr std::uint32_t kRecognitionPolls = 1200;         // x 100 ms sleep
inline constexpr std::uint32_t kSlaveAccessPolls = 100'000;      // x 10 us
inline constexpr std::uint32_t kIdChangePolls = 10'000;          // x 100 us
// How long RefreshDirectory waits for the completion bit of an earlier command to
// fall after it wrote its own command; beyond it the refresh ends in a time-out.
inline constexpr std::uint32_t kCompletionBitFallLimitMs = 1000;

// Error reset; no answer awaited.
CommandOutcome ResetErrors(HardwareContext& hw);
// The error reset for a caller that empties its tables with it, in two parts: the
// clear step (device lock held, not in step with the interrupt: it stalls 1 ms),
// false without a board; then the reset command, to be written in step with the
// interrupt together with the emptying, so that an event the interrupt service
// records after the command is not erased.
bool BeginErrorReset(HardwareContext& hw);
void WriteErrorResetInStep(const HardwareContext& hw);
// Error reset with the upper interrupt sources masked while the command is written;
// the kept upper mask is restored afterwards.
CommandOutcome ResetErrorsMasked(HardwareContext& hw);
// Error status refresh; waits (up to about 10 s) until the board has done it. The
// first form runs within the caller's device-lock hold; the second stepwise (see
// BoardSteps), so that a board that never ends the refresh holds up only the
// caller, not every other request for 10 s.
CommandOutcome RequestStatusRefresh(HardwareContext& hw);
CommandOutcome RequestStatusRefresh(DeviceRecord& device) EXCLUDES(device.deviceLock);
// Directory refresh (up to about 80 s) and reading of the SlaveDirectory: addresses
// of every ID and, for present slaves, their point counts. MasterNotReady writes no
// command. The first form runs within the caller's device-lock hold; the second runs
// in request context without the device lock, stepwise (see BoardSteps).
CommandOutcome RefreshDirectory(HardwareContext& hw);
CommandOutcome RefreshDirectory(DeviceRecord& device) EXCLUDES(device.deviceLock);
// Automatic address recognition (up to about 120 s) and reading of the directory's
// addresses (point counts are left as they are). Runs in request context without the
// device lock, stepwise: the waits between polls sleep with no lock held, so other
// requests proceed meanwhile.
CommandOutcome RecognizeAddresses(DeviceRecord& device) EXCLUDES(device.deviceLock);

// Slave access of kind 0: the slave's data into its information block (about 1 s).
CommandOutcome ReadSlave(HardwareContext& hw, hw::SlaveId id);

struct ParameterRead {
    CommandOutcome outcome = CommandOutcome::Done;
    std::uint16_t value = 0;  // valid when outcome is Done
};
// Parameter `number` (1-19) of the slave as the slave reports it.
ParameterRead ReadParameter(HardwareContext& hw, hw::SlaveId id, int number);
// Writes parameter `number` (1-19) to the slave and checks the slave's status.
CommandOutcome WriteParameter(HardwareContext& hw, hw::SlaveId id, int number, std::uint16_t value);
// Changes a slave's ID, then refreshes the directory (its outcome is not reported).
CommandOutcome ChangeId(HardwareContext& hw, hw::SlaveId oldId, hw::SlaveId newId);

}  // namespace vexa::driver
