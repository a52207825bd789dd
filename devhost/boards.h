// Boards the host enumerates. Each `--board KIND[:ARG]` names a board kind and an
// optional argument ("KIND" or "KIND:ARGUMENT"); the kind table below says what
// stands behind the board's ports and interrupt line.
//
//   sim[:BUS.json]  the board simulator with the built-in demo bus or a bus file
//   empty           the PCI identity of the MorvaneQORNET board and nothing
//                   behind its ports (reads give all ones); no argument
//   pci[:ADDRESS]   a real board through its sysfs files and UIO (pci_board.h);
//                   `pci` alone stands for every such board, in bus order
//
// Another backend plugs in by adding a row: its factory builds a BoardBackend
// that serves the board's port range, drives its interrupt line and, when it
// keeps its own time, registers with the board timer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/ipc/control.h"
#include "platform/kernel/device.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/port_io.h"

namespace vexa::host {

struct BoardChoice {
    std::string kind;
    std::string argument;  // text after the first ':' (empty when none)
    std::string text;      // as given on the command line
};

// "KIND" or "KIND:ARG" with a known kind; the error names the problem.
Result<BoardChoice, std::string> parseBoardChoice(const std::string& text);
// The boards a parsed choice stands for (itself, or what its kind expands it to).
Result<std::vector<BoardChoice>, std::string> expandBoardChoice(const BoardChoice& choice);

// What stands behind one board. Created before the board's device is started,
// destroyed after it is removed.
class BoardBackend {
public:
    virtual ~BoardBackend() = default;
    // Configuration identity: revision identifier (board id) and variant byte.
    virtual uint8_t boardId() const = 0;
    virtual uint8_t variant() const = 0;
    // The board's port range, or null when nothing answers on it.
    virtual kernel::PortBackend* ports() { return nullptr; }
    // Starts driving `line` (and the timer the backend needs). A start after stop()
    // is the board plugged in again: it starts as a board at power-on. The error
    // (the board cannot be reached) is one line for the user.
    virtual vexa::Status<std::string> start(kernel::InterruptLine& /*line*/) { return {}; }
    // Stops the timer and lets go of the line; no call reaches the line afterwards.
    virtual void stop() {}
    // A `ctl sim NAME ...` style command addressed to this board.
    virtual ipc::CtlAnswer command(const std::vector<std::string>& words);
    // Whether a board that left the bus is there again (a rescan plugs it back in).
    virtual bool presentAgain() { return false; }

    // Who is told when the board leaves the bus by itself (a real device removed):
    // set by the Plug and Play manager before start(); called at most once per
    // start, from a thread of the backend's own, never from a port access.
    void setGoneHandler(std::function<void()> handler) { goneHandler_ = std::move(handler); }

protected:
    void reportGone() {
        if (goneHandler_) {
            goneHandler_();
        }
    }

private:
    std::function<void()> goneHandler_;
};

// What a factory may use besides the BoardChoice.
struct BoardContext {
    size_t position = 0;
    std::string stateFile;  // where a backend keeps state across host restarts
};

struct BoardKind {
    const char* name;
    const char* summary;
    bool takesArgument;  // an optional ":ARG"
    // Checks the argument when the command line is read (null: nothing to check);
    // returns an empty text when it is acceptable.
    std::string (*check)(const BoardChoice& choice);
    Result<std::unique_ptr<BoardBackend>, std::string> (*create)(const BoardChoice& choice,
                                                                 const BoardContext& context);
    // A choice that stands for several boards (null: it is one board): the boards,
    // in order, each as "KIND:ARG"; an error when it stands for none.
    Result<std::vector<BoardChoice>, std::string> (*expand)(const BoardChoice& choice);
};

// The kind table (first entry is the default when no --board is given).
const std::vector<BoardKind>& boardKinds();
const BoardKind* findBoardKind(const std::string& name);

// Resources the host assigns to the board at `position` in the board list.
inline constexpr uint32_t kFirstPortBase = 0xE000;
inline constexpr uint32_t kPortStride = 0x100;
inline constexpr uint32_t kFirstInterruptVector = 16;
uint32_t portBaseFor(size_t position);
uint32_t interruptVectorFor(size_t position);

// The physical device of one board: identity, configuration space and
// resources. Lives from enumeration until after its device object is deleted.
class BoardDevice final : public kernel::PhysicalDevice {
public:
    BoardDevice(size_t position, BoardChoice choice, std::unique_ptr<BoardBackend> backend);

    std::string deviceDescription() const override;
    std::string hardwareId() const override;
    std::string driverKeyName() const override { return driverKeyName_; }
    std::string instanceId() const override;
    kernel::Status readConfig(uint32_t offset, std::span<uint8_t> out) override;

    // "PCI\VEN_xxxx&DEV_xxxx&REV_xx" and the instance part after it.
    std::string instanceName() const;
    void setDriverKeyName(std::string name) { driverKeyName_ = std::move(name); }

    size_t position() const { return position_; }
    const BoardChoice& choice() const { return choice_; }
    BoardBackend& backend() { return *backend_; }
    uint32_t portBase() const { return portBaseFor(position_); }
    uint32_t interruptVector() const { return interruptVectorFor(position_); }
    kernel::ResourceList resources() const;

private:
    const size_t position_;
    const BoardChoice choice_;
    std::unique_ptr<BoardBackend> backend_;
    std::array<uint8_t, kernel::kPciConfigSpaceSize> config_{};
    std::string driverKeyName_;
};

}  // namespace vexa::host
