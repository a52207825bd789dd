// The socket server of vexa-devhost: one listening Unix socket per enabled
// device interface plus the control socket, served by one pool of threads.
//
// Threads and sockets:
// - A handle (a SOCK_SEQPACKET connection) has at most one reader at a time: a
//   pool thread blocked in its receive. The reader reads a frame and runs its
//   request inline in the driver, then reads the next one: a request costs the
//   host one receive and one send. A handle whose reader has had nothing to read
//   for ServerOptions::parkAfterMs is parked: its socket waits in the pool's epoll
//   set (registered once, re-armed only when parked again) and its thread goes
//   back to the pool, so idle handles hold no thread.
// - A request that runs in the driver for longer than handOffAfterMs (a command
//   that sleeps or polls, a device lock held by a long command) gives up the
//   reader role: the supervisor parks its socket, and a spare thread reads the
//   handle's next frames meanwhile. Every kWorkingIntervalMs the supervisor sends
//   the client a Working frame for such a request. A handle whose client has
//   gone (or shut its socket for writing) meanwhile is closed once such
//   requests have returned from the driver, so their replies still go out.
// - Replies are sent without blocking by whichever thread completes the request;
//   what a client does not take at once waits in its connection's queue (flushed
//   when the socket drains) up to replyQueueLimit bytes of memory (and
//   replyMemoryLimit for all handles), beyond which the handle is closed. A
//   handle with maxOutstandingPerHandle requests in flight and frames queued is
//   not read until it has fewer. A slow, silent or flooding client therefore
//   holds no thread that other clients need, and bounded memory.
// - Idle spare threads wait in epoll_wait on the pool's set (parked handles,
//   listeners, control connections); a spare that waits spareIdleExitMs in vain
//   ends, down to minSpares. Thread creation that fails is logged once and the
//   pool goes on with the threads it has. A burst of events starts at most
//   spareBurst spares per spareBurstWindowMs (the supervisor starts the next one
//   a later window allows); hand-offs of long requests are not held back.
// - Frames spread over several messages are kept until complete within one
//   host-wide bound (PartialFrameBudget): the longest-stalled make room.
// - Control connections: the peer's credentials give its CtlRole; a stranger is
//   answered "permission denied" and no command runs.
// - The supervisor thread ticks every tickMs while requests run and sleeps
//   otherwise, so an idle host uses no CPU.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devhost/budget.h"
#include "devhost/endpoint.h"
#include "devhost/mutex.h"
#include "platform/base/result.h"
#include "platform/ipc/control.h"
#include "platform/ipc/frame.h"

namespace vexa::host {

struct ServerOptions {
    std::string runtimeDir;            // exists, owned by this process's user
    std::optional<gid_t> socketGroup;  // group of the socket files (mode 0660)
    int maxThreads = 1024;
    int minSpares = 1;
    int parkAfterMs = 1000;       // a reader with nothing to read this long parks its handle
    int spareIdleExitMs = 10000;  // a spare thread idle this long ends
    int handOffAfterMs = 2;       // a request running this long gives up the reader role
    int tickMs = 1;               // the supervisor's period while requests run
    int workingIntervalMs = ipc::kWorkingIntervalMs;  // Working frames of a running request
    // Memory of the replies queued for one handle (frame objects with their
    // inline buffers, and copies of large blocks) beyond which it is closed, and
    // of those queued for all handles together.
    size_t replyQueueLimit = 4u << 20;
    size_t replyMemoryLimit = 16u << 20;
    // Partial frames of all handles together (see PartialFrameBudget).
    size_t partialFrameLimit = 16u << 20;
    // A handle with this many requests in the driver and frames queued for it is
    // not read until it has fewer: one client cannot occupy more threads and
    // memory than that.
    int maxOutstandingPerHandle = 8;
    // Spare threads the pool starts for a burst of events (300 handles closing
    // at once) per spareBurstWindowMs; requests that stay in the driver get
    // theirs from the supervisor regardless.
    int spareBurst = 8;
    int spareBurstWindowMs = 100;
    // Members may run the control commands open to operators (CtlRole::Admin);
    // the host's own user and root run every command.
    std::optional<gid_t> adminGroup;
    // Starts a pool thread; throws std::system_error when it cannot (tests put
    // a failing one here).
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
};

// Who sends a control command, from the credentials of its connection: the
// host's own user or root (Owner), or a member of ServerOptions::adminGroup
// (Admin). Anyone else is refused before a command runs.
enum class CtlRole { Owner, Admin };

// Runs one control-socket command; the words are as the client typed them.
using CtlHandler =
    std::function<ipc::CtlAnswer(CtlRole role, const std::vector<std::string>& words)>;

class Server {
public:
    static Result<std::unique_ptr<Server>, std::string> create(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the interface's socket and accepts handles for `endpoint` on it.
    Status<std::string> addInterface(const std::string& linkName,
                                     std::shared_ptr<DeviceEndpoint> endpoint);
    // Stops accepting on the interface's socket and removes the file. Open
    // handles stay open.
    void removeInterface(const std::string& linkName);
    Status<std::string> addControl(CtlHandler handler);

    // Closes every open handle (their DeviceHandle::closeHandle runs), stops
    // accepting and joins the threads. Idempotent.
    void stop();

    const std::string& runtimeDir() const { return options_.runtimeDir; }
    const ServerOptions& options() const { return options_; }
    // Handles connected and not yet closed; threads of the pool right now.
    int handleCount();
    int threadCount();
    // Memory held right now for queued replies and for partial frames.
    size_t replyMemory() const { return replies_.used(); }
    size_t partialFrameMemory() { return partials_.used(); }

    struct Source;
    struct Worker;

private:
    explicit Server(ServerOptions options, int epollFd, int stopFd);
    // Mode 0660 with `group`, 0600 without.
    Result<int, std::string> bindListener(const std::string& path, int type,
                                          std::optional<gid_t> group);
    // Registers `s` (its fd) in the pool's set with `events`; false when the
    // server stops or the socket cannot be watched.
    bool addSource(const std::shared_ptr<Source>& s, uint32_t events);
    // Takes `s` out of the epoll set and the table; idempotent.
    void dropSource(Source* s);
    std::shared_ptr<Source> findSource(void* key);
    bool arm(int fd, void* key, uint32_t events);
    void poolThread(std::shared_ptr<Worker> self);
    void spawnThread();
    // A pool thread took the last idle place: a spare, within the burst bound;
    // beyond it the supervisor starts one once the window allows.
    void spawnSpare();
    void supervisor();
    // A request starts or ends on `w` (its reader runs it inline).
    void requestStarted(Worker& w);
    int64_t tick() const { return tick_.load(std::memory_order_relaxed); }
    // No spare thread waits and none can be started.
    bool threadsShort() const { return short_.load() && idle_.load() == 0; }

    friend struct ListenerSource;
    friend struct ControlListenerSource;
    friend class Connection;
    friend class ControlConnection;

    const ServerOptions options_;
    const int epollFd_;
    const int stopFd_;
    MemoryBudget replies_;
    PartialFrameBudget partials_;

    // Guards the table of sources and the interface listeners. Taken before
    // threadsMu_; never held while calling into the device side.
    Mutex mu_;
    std::map<void*, std::shared_ptr<Source>> sources_ GUARDED_BY(mu_);
    std::map<std::string, std::shared_ptr<Source>> interfaces_ GUARDED_BY(mu_);
    std::shared_ptr<Source> control_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;

    // Guards the pool's thread list. Leaf lock (a Worker's own lock is taken
    // after it by the supervisor).
    Mutex threadsMu_;
    std::map<uint64_t, std::thread> threads_ GUARDED_BY(threadsMu_);
    std::vector<std::shared_ptr<Worker>> workers_ GUARDED_BY(threadsMu_);
    std::vector<uint64_t> exited_ GUARDED_BY(threadsMu_);
    uint64_t nextThreadId_ GUARDED_BY(threadsMu_) = 0;
    bool joined_ GUARDED_BY(threadsMu_) = false;
    bool spawnFailureLogged_ GUARDED_BY(threadsMu_) = false;
    std::atomic<int> idle_{0};
    std::atomic<int> live_{0};
    std::atomic<bool> short_{false};  // the last thread wanted could not be started
    // Spares started for events in the current burst window; guarded by threadsMu_.
    int64_t burstWindowStartMs_ GUARDED_BY(threadsMu_) = 0;
    int burstSpawned_ GUARDED_BY(threadsMu_) = 0;
    std::atomic<bool> spareWanted_{false};  // a spare was held back by the burst bound

    // The supervisor: ticks while requests run, sleeps on `asleep_` otherwise.
    std::atomic<int64_t> tick_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<bool> supervisorStop_{false};
    std::thread supervisor_;
};

}  // namespace vexa::host
