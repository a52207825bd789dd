// The socket server of vexa-devhost: one listening Unix socket per enabled
// device interface plus the control socket, all served by one pool of worker
// threads.
//
// Threads: every idle worker blocks in epoll_wait on the one epoll set; each
// socket is registered one-shot, so exactly one worker handles a readiness
// event. A worker reads one whole frame, re-arms the socket (so another worker
// may read the handle's next frame at once) and then runs the request inline in
// the driver, with no hand-off to another thread. Whenever a worker leaves the
// idle set and none is left idle, it starts another worker (up to a cap), so a
// request that blocks in the driver for seconds never stops other handles or
// other requests of the same handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "devhost/endpoint.h"
#include "devhost/mutex.h"
#include "platform/ipc/control.h"

namespace vexa::host {

struct ServerOptions {
    std::string runtimeDir;            // exists, owned by this process's user
    std::optional<gid_t> socketGroup;  // group of the socket files (mode 0660)
    int maxThreads = 256;
    int sendTimeoutMs = 5000;      // a client that takes no reply for this long is dropped
    int receiveTimeoutMs = 10000;  // a frame must arrive whole within this time
};

// Runs one control-socket command; the words are as the client typed them.
using CtlHandler = std::function<ipc::CtlAnswer(const std::vector<std::string>& words)>;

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
    // accepting and joins the workers. Idempotent.
    void stop();

    const std::string& runtimeDir() const { return options_.runtimeDir; }
    int handleCount();

    struct Source;

private:
    explicit Server(ServerOptions options, int epollFd, int stopFd);
    Result<int, std::string> bindListener(const std::string& path);
    // False when the server stops or the socket cannot be watched.
    bool addSource(const std::shared_ptr<Source>& s, int fd);
    // Takes `s` out of the epoll set and the table; idempotent.
    void dropSource(Source* s);
    std::shared_ptr<Source> findSource(void* key);
    void worker();
    void spawnWorker();
    bool rearm(int fd, void* key);

    friend struct ListenerSource;
    friend struct ControlListenerSource;
    friend class Connection;
    friend struct ControlConnection;

    const ServerOptions options_;
    const int epollFd_;
    const int stopFd_;

    // Guards the table of sources and the interface listeners. Taken before
    // threadsMu_; never held while calling into the device side.
    Mutex mu_;
    std::map<void*, std::shared_ptr<Source>> sources_ GUARDED_BY(mu_);
    std::map<std::string, std::shared_ptr<Source>> interfaces_ GUARDED_BY(mu_);
    std::shared_ptr<Source> control_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;

    // Guards the worker list. Leaf lock.
    Mutex threadsMu_;
    std::vector<std::thread> threads_ GUARDED_BY(threadsMu_);
    bool joined_ GUARDED_BY(threadsMu_) = false;
    std::atomic<int> idle_{0};
};

}  // namespace vexa::host
