// pci_standin: a simulated MorvaneQORNET board served as a PCI device, for the
// host's `pci` board kind in tests.
//
//   pci_standin --root DIR --address 0000:01:00.0 --uio N [--bus BUS.json] [--state FILE]
//
// Makes DIR a place shaped like the machine's (devhost/pci_sysfs.h) and serves it:
//   DIR/sys/bus/pci/devices/ADDRESS/  vendor, device, config (regular files with the
//                                     board's identity, revision and variant),
//                                     resource0 (served file: the board's ports),
//                                     driver -> uio_pci_generic, uio/uioN/
//   DIR/dev/uioN                      served file: the interrupt, as uio_pci_generic
//                                     gives it (a 4-byte count when the board's line is
//                                     asserted and INTx is unmasked; INTx is then masked
//                                     until the host writes 1)
//   DIR/standin-ADDRESS.sock          control: a message of words separated by NULs
//                                     (the `ctl sim` commands; `unplug`/`plug`: the
//                                     device's folder and node go and come back;
//                                     `intx on|off`: the device holds INTx asserted
//                                     whatever the board says, or not; `interrupts`:
//                                     "count N masked M unmasks U"), answered by a
//                                     4-byte status and the text
// Prints "ready" once serving; SIGTERM or SIGINT ends it (the files are removed).
//
// Threads: the main thread serves the device files; a timer thread brings the board
// to its next event times; a control thread runs the commands (set-input waits for
// the host to take the interrupt it raised, so it cannot run on the main thread).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "devhost/device_file.h"
#include "devhost/sim_commands.h"
#include "hw/qornet_registers.h"
#include "platform/ipc/control.h"
#include "platform/kernel/clock.h"

namespace {

namespace fs = std::filesystem;
using vexa::host::kServedMaxLength;
using vexa::host::kServedRead;
using vexa::host::kServedWrite;
using vexa::host::ServedReply;
using vexa::host::ServedRequest;

int listenAt(const std::string& path, int type) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "pci_standin: path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(fd, 16) < 0) {
        std::fprintf(stderr, "pci_standin: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class StandIn {
public:
    StandIn(std::string root, std::string address, int uio)
        : root_(std::move(root)),
          address_(std::move(address)),
          uioName_("uio" + std::to_string(uio)),
          deviceDir_(root_ + "/sys/bus/pci/devices/" + address_),
          uioNode_(root_ + "/dev/" + uioName_) {}

    bool init(const vexa::board::BusDescription& bus, const std::string& stateFile) {
        vexa::board::BoardOptions options;
        options.clock = [] { return vexa::kernel::nowNanoseconds(); };
        // Inside a board call, with the board's mutex held: the interrupt state's
        // leaf lock and a send that does not block.
        options.interruptLine = [this](bool asserted) {
            std::lock_guard l(intMu_);
            level_ = asserted;
            deliverLocked();
        };
        options.wakeup = [this] {
            std::lock_guard l(timerMu_);
            timerWoken_ = true;
            timerCv_.notify_all();
        };
        if (!stateFile.empty()) {
            options.persistence = vexa::board::filePersistence(stateFile);
        }
        auto board = vexa::board::Board::create(bus, std::move(options));
        if (!board) {
            std::fprintf(stderr, "pci_standin: %s\n", board.error().c_str());
            return false;
        }
        board_ = std::move(*board);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0 || !plugIn()) {
            return false;
        }
        control_ = listenAt(root_ + "/standin-" + address_ + ".sock", SOCK_SEQPACKET);
        return control_ >= 0;
    }

    void run() {
        timer_ = std::thread([this] { runTimer(); });
        controlThread_ = std::thread([this] { runControl(); });
        std::puts("ready");
        std::fflush(stdout);
        serve();
        {
            std::lock_guard l(timerMu_);
            timerStop_ = true;
            timerCv_.notify_all();
        }
        timer_.join();
        ::shutdown(control_, SHUT_RDWR);
        controlThread_.join();
        unplug();
        ::unlink((root_ + "/standin-" + address_ + ".sock").c_str());
    }

    void requestStop() {
        stop_.store(true);
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    // The device's folder and node appear (the main thread, or init).
    bool plugIn() {
        std::error_code ec;
        fs::create_directories(deviceDir_ + "/uio/" + uioName_, ec);
        fs::create_directories(root_ + "/dev", ec);
        const auto hex = [](unsigned v) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04x\n", v);
            return std::string(text);
        };
        const std::string vendor = hex(vexa::hw::PCI_VENDOR_ID);
        const std::string device = hex(vexa::hw::PCI_DEVICE_ID);
        writeFile(deviceDir_ + "/vendor", vendor.data(), vendor.size());
        writeFile(deviceDir_ + "/device", device.data(), device.size());
        uint8_t config[256] = {};
        config[0] = vexa::hw::PCI_VENDOR_ID & 0xFF;
        config[1] = vexa::hw::PCI_VENDOR_ID >> 8;
        config[2] = vexa::hw::PCI_DEVICE_ID & 0xFF;
        config[3] = vexa::hw::PCI_DEVICE_ID >> 8;
        config[4] = 0x01;  // I/O space on
        config[vexa::hw::PCI_CFG_REVISION_ID] = board_->boardId();
        config[0x0A] = 0x80;
        config[0x0B] = 0x0C;
        config[0x10] = 0x01;  // BAR 0: I/O at 0xd000
        config[0x11] = 0xD0;
        config[0x3D] = 0x01;  // INTA#
        config[vexa::hw::PCI_CFG_VARIANT] = board_->variant();
        writeFile(deviceDir_ + "/config", config, sizeof config);
        fs::create_symlink("../../../bus/pci/drivers/uio_pci_generic", deviceDir_ + "/driver", ec);
        resourceListen_ = listenAt(deviceDir_ + "/resource0", SOCK_SEQPACKET);
        uioListen_ = listenAt(uioNode_, SOCK_SEQPACKET);
        {
            std::lock_guard l(intMu_);
            masked_ = false;
        }
        return resourceListen_ >= 0 && uioListen_ >= 0;
    }

    // The device leaves: its files go and every connection to them ends.
    void unplug() {
        std::error_code ec;
        fs::remove_all(deviceDir_, ec);
        ::unlink(uioNode_.c_str());
        for (int* fd : {&resourceListen_, &uioListen_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        for (int fd : resourceConns_) {
            ::close(fd);
        }
        resourceConns_.clear();
        std::lock_guard l(intMu_);
        for (int fd : uioConns_) {
            ::close(fd);
        }
        uioConns_.clear();
    }

    // A count to every open UIO node when the line is asserted and INTx unmasked; INTx
    // is masked then, as uio_pci_generic's handler does. intMu_ held.
    void deliverLocked() {
        if (!(level_ || forced_) || masked_ || uioConns_.empty()) {
            return;
        }
        masked_ = true;
        ++count_;
        for (int fd : uioConns_) {
            (void)::send(fd, &count_, sizeof count_, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    bool interruptWaiting() {
        std::lock_guard l(intMu_);
        return level_ && !uioConns_.empty();
    }

    vexa::ipc::CtlAnswer interruptCommand(const std::vector<std::string>& words) {
        std::lock_guard l(intMu_);
        if (words.size() == 2 && words[0] == "intx" && (words[1] == "on" || words[1] == "off")) {
            forced_ = words[1] == "on";
            deliverLocked();
            return {0, "ok\n"};
        }
        return {0, "count " + std::to_string(count_) + " masked " + std::to_string(masked_) +
                       " unmasks " + std::to_string(unmasks_) + "\n"};
    }

    void serveResource(int fd) {
        char message[sizeof(ServedRequest) + kServedMaxLength];
        const ssize_t n = ::recv(fd, message, sizeof message, 0);
        if (n < static_cast<ssize_t>(sizeof(ServedRequest))) {
            closeResource(fd);
            return;
        }
        ServedRequest request;
        std::memcpy(&request, message, sizeof request);
        char answer[sizeof(ServedReply) + 4] = {};
        ServedReply reply{-EINVAL};
        size_t data = 0;
        const bool fits = (request.length == 2 || request.length == 4) &&
                          request.offset + request.length <= vexa::hw::PORT_RANGE_LENGTH;
        if (fits && request.op == kServedRead) {
            if (request.length == 2) {
                const uint16_t v = board_->in16(static_cast<uint32_t>(request.offset));
                std::memcpy(answer + sizeof reply, &v, 2);
            } else {
                const uint32_t v = board_->in32(static_cast<uint32_t>(request.offset));
                std::memcpy(answer + sizeof reply, &v, 4);
            }
            reply.result = request.length;
            data = request.length;
        } else if (fits && request.op == kServedWrite &&
                   static_cast<size_t>(n) >= sizeof request + request.length) {
            if (request.length == 2) {
                uint16_t v = 0;
                std::memcpy(&v, message + sizeof request, 2);
                board_->out16(static_cast<uint32_t>(request.offset), v);
            } else {
                uint32_t v = 0;
                std::memcpy(&v, message + sizeof request, 4);
                board_->out32(static_cast<uint32_t>(request.offset), v);
            }
            reply.result = request.length;
        }
        std::memcpy(answer, &reply, sizeof reply);
        (void)::send(fd, answer, sizeof reply + data, MSG_NOSIGNAL);
    }

    void closeResource(int fd) {
        ::close(fd);
        resourceConns_.erase(std::find(resourceConns_.begin(), resourceConns_.end(), fd));
    }

    // The host's 4-byte write: 1 unmasks INTx (a line still asserted interrupts at
    // once), 0 masks it.
    void serveUio(int fd) {
        uint32_t word = 0;
        const ssize_t n = ::recv(fd, &word, sizeof word, 0);
        std::lock_guard l(intMu_);
        if (n <= 0) {
            ::close(fd);
            uioConns_.erase(std::find(uioConns_.begin(), uioConns_.end(), fd));
            return;
        }
        masked_ = word == 0;
        unmasks_ += word != 0 ? 1 : 0;
        deliverLocked();
    }

    void serve() {
        while (!stop_.load()) {
            std::vector<pollfd> fds = {{wake_, POLLIN, 0}};
            if (resourceListen_ >= 0) {
                fds.push_back({resourceListen_, POLLIN, 0});
                fds.push_back({uioListen_, POLLIN, 0});
            }
            const size_t firstResource = fds.size();
            for (int fd : resourceConns_) {
                fds.push_back({fd, POLLIN, 0});
            }
            const size_t firstUio = fds.size();
            {
                std::lock_guard l(intMu_);
                for (int fd : uioConns_) {
                    fds.push_back({fd, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                applyPlugRequest();
                continue;  // the connections may have changed
            }
            if (resourceListen_ >= 0 && (fds[1].revents & POLLIN) != 0) {
                const int c = ::accept4(resourceListen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    resourceConns_.push_back(c);
                }
            }
            if (resourceListen_ >= 0 && (fds[2].revents & POLLIN) != 0) {
                const int c = ::accept4(uioListen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard l(intMu_);
                    uioConns_.push_back(c);
                }
            }
            for (size_t i = firstResource; i < firstUio; ++i) {
                if (fds[i].revents != 0) {
                    serveResource(fds[i].fd);
                }
            }
            for (size_t i = firstUio; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    serveUio(fds[i].fd);
                }
            }
        }
    }

    // The control thread asks, the main thread does: unplug or plug.
    std::string requestPlug(bool in) {
        std::unique_lock l(plugMu_);
        plugWanted_ = in ? 1 : 0;
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        plugCv_.wait(l, [this] { return plugWanted_ < 0; });
        return plugAnswer_;
    }

    void applyPlugRequest() {
        std::lock_guard l(plugMu_);
        if (plugWanted_ < 0) {
            return;
        }
        const bool present = resourceListen_ >= 0;
        if (plugWanted_ == 0) {
            plugAnswer_ = present ? "unplugged\n" : "unplugged already\n";
            if (present) {
                unplug();
            }
        } else {
            plugAnswer_ = present ? "plugged in already\n" : "plugged in\n";
            if (!present) {
                board_->powerCycle();
                plugIn();
            }
        }
        plugWanted_ = -1;
        plugCv_.notify_all();
    }

    void runTimer() {
        std::unique_lock l(timerMu_);
        while (!timerStop_) {
            timerWoken_ = false;
            l.unlock();
            const int64_t next = board_->nextEventTime();
            const int64_t now = vexa::kernel::nowNanoseconds();
            if (next != vexa::board::Board::kNoEvent && next <= now) {
                board_->advanceTo(now);
                l.lock();
                continue;
            }
            l.lock();
            if (timerWoken_ || timerStop_) {
                continue;
            }
            if (next == vexa::board::Board::kNoEvent) {
                timerCv_.wait(l);
            } else {
                timerCv_.wait_for(l, std::chrono::nanoseconds(next - now));
            }
        }
    }

    void runControl() {
        for (;;) {
            const int c = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;  // shut down
            }
            std::vector<char> message(64 * 1024);
            const ssize_t n = ::recv(c, message.data(), message.size(), 0);
            if (n > 0) {
                const auto words = vexa::ipc::splitCtlWords(std::string(message.data(), n));
                vexa::ipc::CtlAnswer answer;
                if (words.size() == 1 && (words[0] == "unplug" || words[0] == "plug")) {
                    answer.text = requestPlug(words[0] == "plug");
                } else if ((words.size() == 2 && words[0] == "intx") ||
                           (words.size() == 1 && words[0] == "interrupts")) {
                    answer = interruptCommand(words);
                } else {
                    answer = vexa::host::runSimCommand(*board_, words,
                                                       [this] { return interruptWaiting(); });
                }
                std::string reply(sizeof answer.status, '\0');
                std::memcpy(reply.data(), &answer.status, sizeof answer.status);
                reply += answer.text;
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    const std::string root_;
    const std::string address_;
    const std::string uioName_;
    const std::string deviceDir_;
    const std::string uioNode_;
    std::unique_ptr<vexa::board::Board> board_;
    int wake_ = -1;     // eventfd: stop, or a plug request for the main thread
    int control_ = -1;  // the control listener (its thread's)
    std::atomic<bool> stop_{false};
    // The main thread's: listeners and resource connections.
    int resourceListen_ = -1;
    int uioListen_ = -1;
    std::vector<int> resourceConns_;
    // Guards the interrupt's state; leaf lock (taken inside board calls).
    std::mutex intMu_;
    std::vector<int> uioConns_;  // changed by the main thread with intMu_ held
    bool level_ = false;         // the board's interrupt output
    bool masked_ = false;        // INTx masked (after a count, until the host writes 1)
    bool forced_ = false;        // INTx held asserted (`intx on`)
    uint32_t count_ = 0;
    uint32_t unmasks_ = 0;  // the host's writes of 1
    // Guards the plug request handed from the control thread to the main thread.
    std::mutex plugMu_;
    std::condition_variable plugCv_;
    int plugWanted_ = -1;  // -1 none, 0 unplug, 1 plug
    std::string plugAnswer_;
    // Guards the timer's flags; leaf lock (the board's wakeup takes it).
    std::mutex timerMu_;
    std::condition_variable timerCv_;
    bool timerWoken_ = false;
    bool timerStop_ = false;
    std::thread timer_;
    std::thread controlThread_;
};

StandIn* gStandIn = nullptr;

}  // namespace

int main(int argc, char** argv) {
    std::string root, address, bus, state;
    int uio = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--root") {
            root = value;
        } else if (name == "--address") {
            address = value;
        } else if (name == "--uio") {
            uio = std::atoi(value.c_str());
        } else if (name == "--bus") {
            bus = value;
        } else if (name == "--state") {
            state = value;
        } else {
            std::fprintf(stderr, "pci_standin: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (root.empty() || address.empty() || uio < 0) {
        std::fprintf(stderr,
                     "usage: pci_standin --root DIR --address ADDRESS --uio N [--bus BUS.json] "
                     "[--state FILE]\n");
        return 2;
    }
    vexa::board::BusDescription description;
    if (bus.empty()) {
        description = vexa::board::demoBus();
    } else {
        auto parsed = vexa::board::parseBusFile(bus);
        if (!parsed) {
            std::fprintf(stderr, "pci_standin: %s\n", parsed.error().c_str());
            return 2;
        }
        description = std::move(*parsed);
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    StandIn standIn(root, address, uio);
    if (!standIn.init(description, state)) {
        return 1;
    }
    gStandIn = &standIn;
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        gStandIn->requestStop();
    });
    standIn.run();
    signals.join();
    return 0;
}
