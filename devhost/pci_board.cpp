#include "devhost/pci_board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "devhost/device_file.h"
#include "devhost/log.h"
#include "devhost/mutex.h"
#include "devhost/pci_sysfs.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/interrupt.h"
#include "platform/kernel/port_io.h"

namespace vexa::host {
namespace {

constexpr PciIdentity kBoardIdentity{hw::PCI_VENDOR_ID, hw::PCI_DEVICE_ID};

std::string boardName() {
    return std::string(hw::BOARD_VENDOR_TEXT) + " board (PCI " + identityText(kBoardIdentity) + ")";
}

// What to do about a file that cannot be opened.
std::string openFailure(const std::string& path, int error) {
    std::string text = "cannot open " + path + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) {
        text +=
            " (the udev rule of vexa-devhost's README gives group vexa read and write "
            "access: be in group vexa, or run the host as root)";
    } else if (error == ENOENT) {
        text += " (is the device still there? ls " + pciDevicesDir() + ")";
    }
    return text;
}

class PciBoard final : public BoardBackend, public kernel::PortBackend {
public:
    explicit PciBoard(std::string address)
        : address_(std::move(address)), dir_(pciDeviceDir(address_)) {}
    ~PciBoard() override {
        stop();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    // Reads the identity and opens the resource and UIO files. The creating thread,
    // or start's: no port access and no service runs yet.
    vexa::Status<std::string> open() {
        if (wake_ < 0) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) {
                return Err{std::string("eventfd: ") + std::strerror(errno)};
            }
        }
        const std::string configPath = dir_ + "/config";
        auto config = DeviceFile::open(configPath, false);
        if (!config) {
            return Err{openFailure(configPath, config.error())};
        }
        uint8_t bytes[hw::PCI_CFG_VARIANT + 1] = {};
        const ssize_t n = (*config)->pread(bytes, sizeof bytes, 0);
        if (n < 0) {
            return Err{"cannot read " + configPath + ": " + std::strerror(static_cast<int>(-n))};
        }
        if (static_cast<size_t>(n) < sizeof bytes) {
            return Err{configPath + " gives " + std::to_string(n) +
                       " bytes to this process; the board's variant is byte 0x40, which the "
                       "kernel shows only to a process with CAP_SYS_ADMIN: run the host as root "
                       "(or give it that capability)"};
        }
        const uint16_t vendor = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
        const uint16_t device = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
        if (vendor != kBoardIdentity.vendor || device != kBoardIdentity.device) {
            return Err{configPath + " is of " + identityText({vendor, device}) + ", not the " +
                       boardName()};
        }
        boardId_ = bytes[hw::PCI_CFG_REVISION_ID];
        variant_ = bytes[hw::PCI_CFG_VARIANT];

        const std::string resourcePath = dir_ + "/resource0";
        auto resource = DeviceFile::open(resourcePath, true);
        if (!resource) {
            return Err{openFailure(resourcePath, resource.error())};
        }
        auto node = uioNodeOf(address_, kBoardIdentity);
        if (!node) {
            return Err{node.error()};
        }
        auto uio = DeviceFile::open(*node, true);
        if (!uio) {
            return Err{openFailure(*node, uio.error())};
        }
        resource_ = std::move(*resource);
        uio_ = std::move(*uio);
        gone_.store(false, std::memory_order_release);
        return {};
    }

    uint8_t boardId() const override { return boardId_; }
    uint8_t variant() const override { return variant_; }
    kernel::PortBackend* ports() override { return this; }

    // The board's Plug and Play thread, before the device is added. A start after
    // stop() is the board plugged back in: its files are opened again.
    vexa::Status<std::string> start(kernel::InterruptLine& line) override {
        if (startedBefore_) {
            if (auto s = open(); !s) {
                return s;
            }
        }
        startedBefore_ = true;
        auto connected =
            kernel::connectInterrupt(&PciBoard::serviceRoutine, this, line.vector(), line.vector(),
                                     1, kernel::InterruptMode::LevelSensitive, /*shared=*/true);
        if (!connected) {
            return Err{"cannot connect to interrupt " + std::to_string(line.vector()) + ": " +
                       kernel::statusName(connected.error())};
        }
        interrupt_ = *connected;
        {
            Lock l(mu_);
            line_ = &line;
            raised_ = false;
            maskedWhileOff_.store(false, std::memory_order_relaxed);
            enableLocked();  // INTx may have been left masked by an earlier user
        }
        stopping_.store(false, std::memory_order_release);
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            disconnect();
            return Err{std::string("no thread for the interrupt of ") + address_};
        }
        return {};
    }

    // The Plug and Play thread (never the board's own thread).
    void stop() override {
        if (thread_.joinable()) {
            stopping_.store(true, std::memory_order_release);
            wake();
            thread_.join();
        }
        disconnect();
    }

    bool presentAgain() override {
        std::error_code ec;
        return std::filesystem::exists(dir_ + "/resource0", ec);
    }

    // Port accesses: any thread, also the driver's service routine.
    uint16_t in16(uint32_t offset) override {
        uint16_t v = hw::UNDECODED_WORD;
        access(resourceRead(&v, sizeof v, offset));
        return v;
    }
    uint32_t in32(uint32_t offset) override {
        uint32_t v = hw::UNDECODED_DWORD;
        if (access(resourceRead(&v, sizeof v, offset)) && offset == hw::PORT_INT_STATUS) {
            acknowledge();
        }
        return v;
    }
    void out16(uint32_t offset, uint16_t value) override {
        access(resourceWrite(&value, sizeof value, offset));
    }
    void out32(uint32_t offset, uint32_t value) override {
        access(resourceWrite(&value, sizeof value, offset));
    }

private:
    // 0, or the error of the access (the value keeps all ones then).
    int resourceRead(void* value, size_t size, uint32_t offset) {
        uint8_t bytes[4];
        const ssize_t n = resource_->pread(bytes, size, offset);
        if (n != static_cast<ssize_t>(size)) {
            return n < 0 ? static_cast<int>(-n) : EIO;
        }
        std::memcpy(value, bytes, size);
        return 0;
    }
    int resourceWrite(const void* value, size_t size, uint32_t offset) {
        const ssize_t n = resource_->pwrite(value, size, offset);
        if (n != static_cast<ssize_t>(size)) {
            return n < 0 ? static_cast<int>(-n) : EIO;
        }
        return 0;
    }

    // After an access: a failure of a removed device wakes the board's thread to
    // report it; a success while the line is masked for a device that was off
    // unmasks it (the driver talks to the board again). True for a success.
    bool access(int error) {
        if (error != 0) {
            if (deviceGoneError(error)) {
                if (!gone_.exchange(true, std::memory_order_acq_rel)) {
                    wake();
                }
            } else if (!accessFailureLogged_.exchange(true)) {
                logLine("%s/resource0: %s (reads give all ones)", dir_.c_str(),
                        std::strerror(error));
            }
            return false;
        }
        if (maskedWhileOff_.load(std::memory_order_acquire)) {
            Lock l(mu_);
            if (maskedWhileOff_.exchange(false, std::memory_order_acq_rel)) {
                enableLocked();
            }
        }
        return true;
    }

    void wake() {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // The board's thread: waits for interrupts, and reports the device gone.
    void serve() {
        pollfd fds[2] = {{uio_->descriptor(), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                logLine("%s: poll: %s", address_.c_str(), std::strerror(errno));
                return;
            }
            if (stopping_.load(std::memory_order_acquire)) {
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
            if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                uint32_t count = 0;
                const ssize_t n = uio_->read(&count, sizeof count);
                if (n != sizeof count) {
                    if (n >= 0 || !deviceGoneError(static_cast<int>(-n))) {
                        logLine("%s: reading the interrupt count gave %s", address_.c_str(),
                                n < 0 ? std::strerror(static_cast<int>(-n)) : "a short count");
                    }
                    gone_.store(true, std::memory_order_release);
                } else {
                    raise();
                }
            }
            if (gone_.load(std::memory_order_acquire)) {
                reportGone();
                return;
            }
        }
    }

    void raise() {
        Lock l(mu_);
        raised_ = true;
        servicesSinceRaise_ = 0;
        if (line_ != nullptr) {
            line_->setAsserted(true);
        }
    }

    // The driver read the interrupt status: the line drops and INTx is unmasked.
    void acknowledge() {
        Lock l(mu_);
        if (!raised_) {
            return;
        }
        raised_ = false;
        if (line_ != nullptr) {
            line_->setAsserted(false);
        }
        enableLocked();
    }

    void enableLocked() REQUIRES(mu_) {
        const uint32_t one = 1;
        const ssize_t n = uio_->write(&one, sizeof one);
        if (n < 0 && deviceGoneError(static_cast<int>(-n)) &&
            !gone_.exchange(true, std::memory_order_acq_rel)) {
            wake();
        }
    }

    // Connected after the driver's routines or before them: by its second call for
    // one interrupt, every routine of the line has run once since it was raised.
    static bool serviceRoutine(kernel::Interrupt* /*interrupt*/, void* context) {
        auto* self = static_cast<PciBoard*>(context);
        Lock l(self->mu_);
        if (self->raised_ && ++self->servicesSinceRaise_ >= 2) {
            self->raised_ = false;
            self->maskedWhileOff_.store(true, std::memory_order_release);
            if (self->line_ != nullptr) {
                self->line_->setAsserted(false);
            }
        }
        return false;  // never the board's own claim
    }

    void disconnect() {
        if (interrupt_ != nullptr) {
            kernel::disconnectInterrupt(interrupt_);
            interrupt_ = nullptr;
        }
        Lock l(mu_);
        if (line_ != nullptr) {
            line_->setAsserted(false);
            line_ = nullptr;
        }
        raised_ = false;
    }

    const std::string address_;
    const std::string dir_;
    uint8_t boardId_ = hw::PCI_DEFAULT_BOARD_ID;
    uint8_t variant_ = hw::PCI_DEFAULT_VARIANT;
    // Replaced only by open() (creation, or start after stop), while no port access,
    // service or thread of the board runs.
    std::unique_ptr<DeviceFile> resource_;
    std::unique_ptr<DeviceFile> uio_;
    int wake_ = -1;       // eventfd: wakes the board's thread (stop, or a port access saw it gone)
    std::thread thread_;  // start's and stop's thread only
    kernel::Interrupt* interrupt_ = nullptr;  // start's and stop's thread only
    bool startedBefore_ = false;              // start's thread only
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> accessFailureLogged_{false};
    std::atomic<bool> maskedWhileOff_{false};  // written with mu_ held
    // Guards the line's level as this board drives it and the order of INTx unmasks.
    // Taken inside the line's interrupt lock (service routines, port accesses made by
    // them); setAsserted's leaf lock is taken inside it.
    Mutex mu_;
    kernel::InterruptLine* line_ GUARDED_BY(mu_) = nullptr;
    bool raised_ GUARDED_BY(mu_) = false;  // asserted for an interrupt not yet acknowledged
    int servicesSinceRaise_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::string checkPciBoard(const BoardChoice& choice) {
    if (choice.argument.empty()) {
        return {};  // expandPciBoards looks
    }
    auto address = normalizePciAddress(choice.argument);
    if (!address) {
        return address.error();
    }
    std::error_code ec;
    if (!std::filesystem::exists(pciDeviceDir(*address), ec)) {
        return "no PCI device " + *address + " in " + pciDevicesDir() + " (lspci -D -d " +
               identityText(kBoardIdentity) + " lists the boards)";
    }
    auto identity = readPciIdentity(*address);
    if (!identity) {
        return identity.error();
    }
    if (identity->vendor != kBoardIdentity.vendor || identity->device != kBoardIdentity.device) {
        return *address + " is " + identityText(*identity) + ", not the " + boardName();
    }
    return {};
}

Result<std::vector<BoardChoice>, std::string> expandPciBoards(const BoardChoice& choice) {
    if (!choice.argument.empty()) {
        auto address = normalizePciAddress(choice.argument);
        if (!address) {
            return Err{address.error()};
        }
        BoardChoice one = choice;
        one.argument = *address;
        one.text = choice.kind + ":" + *address;
        return std::vector<BoardChoice>{one};
    }
    std::vector<BoardChoice> boards;
    for (const std::string& address : findPciDevices(kBoardIdentity)) {
        boards.push_back({choice.kind, address, choice.kind + ":" + address});
    }
    if (boards.empty()) {
        return Err{"no " + boardName() + " in " + pciDevicesDir()};
    }
    return boards;
}

Result<std::unique_ptr<BoardBackend>, std::string> createPciBoard(const BoardChoice& choice,
                                                                  const BoardContext&) {
    auto address = normalizePciAddress(choice.argument);
    if (!address) {
        return Err{address.error()};
    }
    auto board = std::make_unique<PciBoard>(*address);
    if (auto s = board->open(); !s) {
        return Err{s.error()};
    }
    return std::unique_ptr<BoardBackend>(std::move(board));
}

}  // namespace vexa::host
