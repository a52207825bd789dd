/*
 * Turns --board texts into board kinds and board devices. parseBoardChoice splits a text and
 * checks it against the kind table, expandBoardChoice widens it where its kind has an expander,
 * and the kind's factory builds the backend. BoardDevice takes that backend and its list position,
 * derives its port base and interrupt vector from the position, and fills a configuration space
 * image that readConfig serves.
 */
#include "devhost/boards.h"

#include <cstdio>
#include <cstring>

#include "devhost/pci_board.h"
#include "devhost/sim_board.h"
#include "hw/qornet_registers.h"

namespace vexa::host {
namespace {

// A board with nothing behind its ports.
class EmptyBoard final : public BoardBackend {
public:
    // Only the identity is overridden; ports(), start(), stop() and the rest keep the BoardBackend
    // defaults, so nothing answers on the port range.
    uint8_t boardId() const override { return hw::PCI_DEFAULT_BOARD_ID; }
    uint8_t variant() const override { return hw::PCI_DEFAULT_VARIANT; }
};

Result<std::unique_ptr<BoardBackend>, std::string> createEmpty(const BoardChoice&,
                                                               const BoardContext&) {
    return std::unique_ptr<BoardBackend>(new EmptyBoard());
}

}  // namespace

// Default for backends with no commands: the answer carries 1 and the refusal text.
ipc::CtlAnswer BoardBackend::command(const std::vector<std::string>&) {
    return {1, "this board takes no commands\n"};
}

const std::vector<BoardKind>& boardKinds() {
    // Built once on the first call and never changed, so the pointers findBoardKind returns stay
    // valid for the whole run.
    static const std::vector<BoardKind> kinds = {
        {"sim", "board simulator, built-in demo bus or a bus file (sim:BUS.json)", true,
         &checkSimulatedBoard, &createSimulatedBoard, nullptr},
        {"empty", "PCI identity of the board, nothing behind its ports", false, nullptr,
         &createEmpty, nullptr},
        {"pci", "a real board (pci:DOMAIN:BUS:DEV.FN, or pci for every one)", true, &checkPciBoard,
         &createPciBoard, &expandPciBoards},
    };
    return kinds;
}

const BoardKind* findBoardKind(const std::string& name) {
    for (const BoardKind& k : boardKinds()) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

Result<BoardChoice, std::string> parseBoardChoice(const std::string& text) {
    BoardChoice choice;
    choice.text = text;
    // Only the first colon splits, so "pci:0000:01:00.0" gives kind "pci" and argument
    // "0000:01:00.0"; with no colon, substr(0, npos) keeps the whole text as the kind and the
    // argument stays empty.
    size_t colon = text.find(':');
    choice.kind = text.substr(0, colon);
    if (colon != std::string::npos) {
        choice.argument = text.substr(colon + 1);
    }
    const BoardKind* kind = findBoardKind(choice.kind);
    if (kind == nullptr) {
        std::string known;
        for (const BoardKind& k : boardKinds()) {
            known += known.empty() ? "" : ", ";
            known += k.name;
        }
        return Err{"unknown board kind '" + choice.kind + "' in --board " + text +
                   " (known: " + known + ")"};
    }
    // A bare trailing colon counts as an argument here, so "empty:" is refused just like
    // "empty:x".
    if (!kind->takesArgument && colon != std::string::npos) {
        return Err{"board kind '" + choice.kind + "' takes no argument: --board " + text};
    }
    // "sim:" fails this test, while plain "sim" passes with an empty argument.
    if (kind->takesArgument && colon != std::string::npos && choice.argument.empty()) {
        return Err{"empty argument in --board " + text};
    }
    if (kind->check != nullptr) {
        if (std::string why = kind->check(choice); !why.empty()) {
            return Err{"--board " + text + ": " + why};
        }
    }
    return choice;
}

Result<std::vector<BoardChoice>, std::string> expandBoardChoice(const BoardChoice& choice) {
    const BoardKind* kind = findBoardKind(choice.kind);
    // An unknown kind passes through as itself rather than failing; unknown kinds are refused by
    // parseBoardChoice.
    if (kind == nullptr || kind->expand == nullptr) {
        return std::vector<BoardChoice>{choice};
    }
    auto boards = kind->expand(choice);
    if (!boards) {
        return Err{"--board " + choice.text + ": " + boards.error()};
    }
    return boards;
}

uint32_t portBaseFor(size_t position) {
    // Each board gets its own range, kPortStride apart: position 2 gives 0xE000 + 2 * 0x100 =
    // 0xE200, and vectors follow the same way (position 2 gives 18).
    return kFirstPortBase + static_cast<uint32_t>(position) * kPortStride;
}

uint32_t interruptVectorFor(size_t position) {
    return kFirstInterruptVector + static_cast<uint32_t>(position);
}

BoardDevice::BoardDevice(size_t position, BoardChoice choice, std::unique_ptr<BoardBackend> backend)
    : position_(position), choice_(std::move(choice)), backend_(std::move(backend)) {
    // Stores 16-bit fields low byte first: 0x1234 puts 0x34 at off and 0x12 at off + 1.
    auto put16 = [this](size_t off, uint16_t v) {
        config_[off] = static_cast<uint8_t>(v & 0xFF);
        config_[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0x00, hw::PCI_VENDOR_ID);
    put16(0x02, hw::PCI_DEVICE_ID);
    put16(0x04, 0x0001);  // command: I/O space enabled
    config_[hw::PCI_CFG_REVISION_ID] = backend_->boardId();
    config_[0x0B] = 0x0C;  // class: serial bus controller
    config_[0x0A] = 0x80;  // subclass: other
    // BAR0: I/O space at the assigned base.
    uint32_t bar0 = portBase() | 0x1;
    // Written low byte first like put16; bit 0 set marks an I/O space BAR, so position 1 stores
    // 0xE101 as 01 E1 00 00.
    for (int i = 0; i < 4; ++i) {
        config_[0x10 + i] = static_cast<uint8_t>(bar0 >> (8 * i));
    }
    put16(0x2C, hw::PCI_VENDOR_ID);  // subsystem vendor
    put16(0x2E, hw::PCI_DEVICE_ID);  // subsystem
    // Offset 0x3C is the interrupt line register and holds only the vector's low byte.
    config_[0x3C] = static_cast<uint8_t>(interruptVector());
    config_[0x3D] = 0x01;  // INTA#
    config_[hw::PCI_CFG_VARIANT] = backend_->variant();
}

std::string BoardDevice::deviceDescription() const {
    return hw::BOARD_DESCRIPTION;
}

std::string BoardDevice::hardwareId() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&REV_%02X", hw::PCI_VENDOR_ID,
                  hw::PCI_DEVICE_ID, backend_->boardId());
    return buf;
}

std::string BoardDevice::instanceName() const {
    char buf[32];
    // Only the position varies, printed as at least two hex digits, so each board in the list gets
    // its own name.
    std::snprintf(buf, sizeof buf, "4&%04X&0&%02zX", 0x5158u, position_);
    return buf;
}

std::string BoardDevice::instanceId() const {
    return hardwareId() + "\\" + instanceName();
}

kernel::Status BoardDevice::readConfig(uint32_t offset, std::span<uint8_t> out) {
    // Tested as two comparisons so that offset + size cannot wrap: with a space of S bytes, offset
    // S - 6 with an 8-byte read fails because 8 > 6.
    if (offset > config_.size() || out.size() > config_.size() - offset) {
        return kernel::Status::InvalidParameter;
    }
    std::memcpy(out.data(), config_.data() + offset, out.size());
    return kernel::Status::Success;
}

kernel::ResourceList BoardDevice::resources() const {
    kernel::ResourceList list;
    list.ports.push_back({portBase(), hw::PORT_RANGE_LENGTH});
    kernel::InterruptResource irq;
    irq.level = interruptVector();
    irq.vector = interruptVector();
    irq.affinity = 1;
    irq.mode = kernel::InterruptMode::LevelSensitive;
    irq.shared = true;
    list.interrupts.push_back(irq);
    return list;
}

}  // namespace vexa::host
