// Greedy local clients against vexa-devhost (the board driver, one simulated
// board): for each kind, the host's peak resident memory and threads while it
// lasts, and the longest a well-behaved `qor read` (open, register, read, close)
// took meanwhile.
//
//   hostile_bench [--seconds N]   (each kind runs N seconds, default 4)
//
// Kinds: eight handles that send raw reads and read no reply; a handle that
// sends 100 CPU resets at once and closes; 300 control connections that announce
// a long command and stall; 500 handles stalled in the middle of a large frame;
// 300 idle handles closed at once; a client that sends malformed frames without
// end. Targets: peak memory below 64 MB, every well-behaved read within 1 s.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/measure.h"
#include "driver/vexa_ioctl.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a descriptor connected to `path`, or -1. A failed socket() is returned as is, since
// connect is skipped for a negative fd. The path is cut to fit sun_path, keeping its last byte
// zero.
int connectTo(const std::string& path, int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A handle past its Open frame, or -1.
int openHandle(const std::string& socket) {
    int fd = connectTo(socket, SOCK_SEQPACKET);
    vexa::ipc::FrameHeader open;
    // The first message on a new handle must be exactly one FrameHeader in size; a short or failed
    // recv closes the handle.
    if (fd >= 0 && ::recv(fd, &open, sizeof open, 0) != static_cast<ssize_t>(sizeof open)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False when the host closed the handle, or (with `dontWait`) its socket is full.
bool sendControl(int fd, uint64_t id, uint32_t code, const void* block, uint32_t size,
                 bool dontWait = false) {
    // Input and output lengths are both set to `size`, so the reply is expected to be as large as
    // the block sent.
    vexa::ipc::FrameHeader h;
    h.kind = static_cast<uint16_t>(vexa::ipc::FrameKind::Control);
    h.requestId = id;
    h.controlCode = code;
    h.inputLength = h.outputLength = size;
    vexa::ipc::OutgoingFrame f(h, block, size);
    size_t next = 0;
    // `next` counts the messages sendMessages got out. A partial send, as when a dontWait send
    // meets a full socket, counts as failure, just like an error.
    return vexa::ipc::sendMessages(fd, f, &next, dontWait) && next == f.messageCount();
}

// A field of /proc/<pid>/status ("VmRSS:", "Threads:"), as a number.
long statusField(pid_t pid, const char* name) {
    // Yields 0 when the field is missing or the file can't be read, for instance once the process
    // has ended. atol skips the spaces after the name and stops at the " kB" unit, so memory
    // fields come out in kilobytes.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, n, name) == 0) {
            return std::atol(line.c_str() + n);
        }
    }
    return 0;
}

// One kind's results: peak resident kilobytes and thread count sampled from /proc, the slowest
// `qor read` in ms, and how many reads ran and how many exited non-zero.
struct Figures {
    long peakRssKb = 0;
    long peakThreads = 0;
    double worstReadMs = 0;
    int reads = 0;
    int failedReads = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 4;
    // Only exactly `--seconds N` is recognised; any other arguments keep 4, and an N below 1 or
    // not a number becomes 1.
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
        seconds = std::max(1, std::atoi(argv[2]));
    }
    rlimit files{};
    // Raises the soft descriptor limit to the hard one, since one kind holds 500 handles at once.
    // A failure here is ignored and only means fewer handles open.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    vexa::test::TempRoot root;
    ::setenv("VEXA_ROOT", root.path().c_str(), 1);
    auto host = vexa::test::HostProcess::start(root.path(), {"--board", "sim"});
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    const pid_t pid = (*host)->pid();
    auto links = (*host)->interfaceLinks();
    // With no interface link, an error result is built so the check below reports it like any
    // other failure.
    auto handleSocket = links.empty() ? vexa::Result<std::string, std::string>(
                                            vexa::Err{std::string("the host serves no interface")})
                                      : vexa::ipc::interfaceSocketFor(root.path(), links[0]);
    if (!handleSocket) {
        std::fprintf(stderr, "%s\n", handleSocket.error().c_str());
        return 1;
    }
    const std::string controlSocket =
        vexa::ipc::controlSocketPath(*vexa::ipc::runtimeDirFor(root.path()));
    const std::string qor = vexa::test::binDir() + "/qor";
    // RSS before any kind has run, used only in the closing summary line.
    const long idleRssKb = statusField(pid, "VmRSS:");

    // Runs `greedy` (which returns once it has set itself going, leaving its
    // threads and descriptors in `fds`/`threads`), then well-behaved reads and
    // samples for the kind's time, then ends it.
    auto runKind = [&](const char* name,
                       const std::function<void(std::vector<int>&, std::vector<std::thread>&,
                                                std::atomic<bool>&)>& greedy) {
        Figures f;
        std::atomic<bool> stop{false};
        std::atomic<bool> sampling{true};
        // Polls the host every 10 ms until `sampling` clears. It writes only the peak fields,
        // while this thread writes the read fields, and `f` is returned only after the join.
        std::thread sampler([&] {
            while (sampling.load()) {
                f.peakRssKb = std::max(f.peakRssKb, statusField(pid, "VmRSS:"));
                f.peakThreads = std::max(f.peakThreads, statusField(pid, "Threads:"));
                std::this_thread::sleep_for(10ms);
            }
        });
        std::vector<int> fds;
        std::vector<std::thread> threads;
        // `greedy` must return once it has started. For the kinds that do all their work inside
        // it, that work happens before the timed reads begin.
        greedy(fds, threads, stop);
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            const vexa::test::ProgramResult r =
                vexa::test::runProgram(qor, {"read", "QOR000", "0x200"});
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            f.worstReadMs = std::max(f.worstReadMs, ms);
            ++f.reads;
            f.failedReads += r.status == 0 ? 0 : 1;
            std::this_thread::sleep_for(50ms);
        }
        // Stop is raised before the shutdowns, which wake threads blocked in send so their joins
        // finish. Descriptors are closed only after the joins, so no thread can send on a reused
        // number.
        stop = true;
        for (int fd : fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int fd : fds) {
            ::close(fd);
        }
        // Sampling goes on through the release, so the peak also covers the host's teardown of
        // these clients.
        std::this_thread::sleep_for(300ms);  // the host lets them go
        sampling = false;
        sampler.join();
        std::printf("%-34s peak %6.1f MB  threads %4ld  worst read %7.1f ms  reads %3d failed %d\n",
                    name, static_cast<double>(f.peakRssKb) / 1024.0, f.peakThreads, f.worstReadMs,
                    f.reads, f.failedReads);
        return f;
    };

    std::vector<Figures> all;
    all.push_back(
        runKind("8 handles, raw reads, no replies read", [&](auto& fds, auto& threads, auto& stop) {
            for (int c = 0; c < 8; ++c) {
                int fd = openHandle(*handleSocket);
                if (fd < 0) {
                    continue;
                }
                fds.push_back(fd);
                // Each thread sends raw-read requests with rising ids, blocking when the socket is
                // full, and never reads a reply. It ends when stop is set or a send fails, as
                // after the shutdown or when the host closes the handle.
                threads.emplace_back([fd, &stop] {
                    VEXA_RAW_DATA_BLOCK block{};
                    for (uint64_t id = 1; !stop.load(); ++id) {
                        if (!sendControl(fd, id, IOCTL_VEXA_READ_RAW_DATA, &block, sizeof block)) {
                            return;
                        }
                    }
                });
            }
        }));
    all.push_back(runKind("1 handle, 100 CPU resets, closed", [&](auto& fds, auto&, auto&) {
        int fd = openHandle(*handleSocket);
        if (fd < 0) {
            return;
        }
        VEXA_RESULT_BLOCK block{};
        for (uint64_t id = 1; id <= 100; ++id) {
            // Sends without waiting and stops at the first full socket, so fewer than 100 resets
            // may go out.
            if (!sendControl(fd, id, IOCTL_VEXA_CPU_RESET, &block, sizeof block, true)) {
                break;
            }
        }
        // The descriptor is pushed, closed and popped, so `fds` is empty again and teardown
        // touches nothing.
        fds.push_back(fd);
        ::close(fd);  // gone: what it left unread must not reach the driver
        fds.pop_back();
    }));
    all.push_back(runKind("300 stalled control connections", [&](auto& fds, auto&, auto&) {
        vexa::ipc::FrameHeader h;
        h.kind = static_cast<uint16_t>(vexa::ipc::FrameKind::CtlCommand);
        // The header announces a payload of kMaxCtlCommand bytes but only 7 follow, leaving each
        // connection mid-command. Send results are ignored, and MSG_NOSIGNAL keeps a closed peer
        // from raising SIGPIPE.
        h.payloadLength = vexa::ipc::kMaxCtlCommand;
        for (int i = 0; i < 300; ++i) {
            int fd = connectTo(controlSocket, SOCK_STREAM);
            if (fd >= 0) {
                (void)!::send(fd, &h, sizeof h, MSG_NOSIGNAL);
                (void)!::send(fd, "devices", 7, MSG_NOSIGNAL);
                fds.push_back(fd);
            }
        }
    }));
    all.push_back(runKind("500 handles stalled mid-frame", [&](auto& fds, auto&, auto&) {
        // One message of kMaxMessage bytes: the header, then 0x11 filler. The header declares
        // kMaxBlockSize + 8 payload bytes, and only this first message of the frame is ever sent.
        std::vector<uint8_t> first(vexa::ipc::kMaxMessage, 0x11);
        vexa::ipc::FrameHeader h;
        h.kind = static_cast<uint16_t>(vexa::ipc::FrameKind::Control);
        h.requestId = 1;
        h.controlCode = IOCTL_VEXA_DATA;
        h.inputLength = h.outputLength = vexa::ipc::kMaxBlockSize;
        h.payloadLength = vexa::ipc::kMaxBlockSize + 8;
        std::memcpy(first.data(), &h, sizeof h);
        for (int i = 0; i < 500; ++i) {
            int fd = openHandle(*handleSocket);
            if (fd >= 0) {
                (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
                fds.push_back(fd);
            }
        }
    }));
    all.push_back(runKind("300 idle handles closed at once", [&](auto&, auto&, auto&) {
        std::vector<int> idle;
        for (int i = 0; i < 300; ++i) {
            int fd = openHandle(*handleSocket);
            if (fd >= 0) {
                idle.push_back(fd);
            }
        }
        // The 1.5 s wait runs inside `greedy`, so the sampler sees 300 open handles but no reads
        // run meanwhile. The reads start only after all of them are closed.
        std::this_thread::sleep_for(1500ms);  // parked: they hold no thread
        for (int fd : idle) {
            ::close(fd);
        }
    }));
    all.push_back(runKind("malformed frames without end", [&](auto&, auto& threads, auto& stop) {
        // The path is captured by copy. A failed open is retried at once, and each accepted handle
        // gets 4 bytes that are not a frame before being closed.
        threads.emplace_back([&, sock = *handleSocket] {
            while (!stop.load()) {
                int fd = openHandle(sock);
                if (fd < 0) {
                    continue;
                }
                (void)!::send(fd, "junk", 4, MSG_NOSIGNAL);
                ::close(fd);
            }
        });
    }));

    // Across kinds, peaks and the worst read take the maximum and failures are summed; `reads`
    // stays 0 because it is not reported.
    Figures worst;
    for (const Figures& f : all) {
        worst.peakRssKb = std::max(worst.peakRssKb, f.peakRssKb);
        worst.peakThreads = std::max(worst.peakThreads, f.peakThreads);
        worst.worstReadMs = std::max(worst.worstReadMs, f.worstReadMs);
        worst.failedReads += f.failedReads;
    }
    // VmHWM is the host's own peak RSS over its whole life, so it also catches spikes between 10
    // ms samples. The memory result takes the larger of it and the sampled peak.
    const long hwmKb = statusField(pid, "VmHWM:");
    const std::string log = (*host)->stderrText();
    // Log lines are counted by newlines, so a last line without one is not counted.
    const long logLines = std::count(log.begin(), log.end(), '\n');
    std::printf("idle host %.1f MB; high-water mark %.1f MB; log %ld lines, %zu bytes\n",
                static_cast<double>(idleRssKb) / 1024.0, static_cast<double>(hwmKb) / 1024.0,
                logLines, log.size());
    vexa::bench::printResult("host peak memory, greedy clients", "< 64 MB", "%.1f MB",
                             static_cast<double>(std::max(worst.peakRssKb, hwmKb)) / 1024.0);
    vexa::bench::printResult("well-behaved qor read, worst, greedy clients", "< 1 s",
                             "%.0f ms (%d failed)", worst.worstReadMs, worst.failedReads);
    vexa::bench::printResult("host threads, greedy clients", "-", "%ld", worst.peakThreads);
    // The exit status is 0 only if the host stops with status 0, whatever the targets showed.
    return (*host)->stop() == 0 ? 0 : 1;
}
