#include "devhost/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "devhost/log.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"

namespace vexa::host {

using ipc::FrameHeader;
using ipc::FrameKind;

struct Server::Source {
    virtual ~Source() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Runs on one worker at a time (the socket is one-shot in the epoll set).
    virtual void onReady(Server& server) = 0;
    // The server stops: end whatever this source serves. Any thread.
    virtual void end(Server& server) { server.dropSource(this); }
    int fd = -1;
};

namespace {

void setTimeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

int32_t peerPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        return 0;
    }
    return cred.pid;
}

}  // namespace

// One open handle: a connected client socket.
class Connection final : public Server::Source,
                         public ReplySink,
                         public std::enable_shared_from_this<Connection> {
public:
    Connection(int socket, int32_t openerPid) : openerPid_(openerPid) { fd = socket; }

    void attach(std::shared_ptr<DeviceHandle> handle) {
        std::lock_guard lock(handleMu_);
        handle_ = std::move(handle);
    }

    std::shared_ptr<DeviceHandle> handle() {
        std::lock_guard lock(handleMu_);
        return handle_;
    }

    void onReady(Server& server) override {
        uint8_t start[ipc::kMinFrameSize];
        FrameHeader h;
        int32_t pid = 0;
        switch (ipc::readFrameStart(fd, start, &pid)) {
            case ipc::ReadOutcome::Eof:
                end(server);
                return;
            case ipc::ReadOutcome::Error:
                logLine("handle of process %d: short or unreadable frame (%s); closing it",
                        openerPid_, errno != 0 ? std::strerror(errno) : "end of stream");
                end(server);
                return;
            case ipc::ReadOutcome::Ok:
                break;
        }
        std::memcpy(&h, start, sizeof h);
        if (std::string why = ipc::checkClientFrame(h); !why.empty()) {
            logLine("handle of process %d: malformed frame (%s); closing it", openerPid_,
                    why.c_str());
            end(server);
            return;
        }
        if (pid <= 0) {
            pid = openerPid_;
        }
        auto handle = this->handle();
        if (static_cast<FrameKind>(h.kind) == FrameKind::Cancel) {
            if (!server.rearm(fd, this)) {
                end(server);
            }
            if (handle) {
                handle->cancel(h.requestId);
            }
            return;
        }
        const uint8_t* input = start + sizeof h;
        if (h.inputLength > ipc::kInlinePayload) {
            // A long block: the whole payload goes into this thread's buffer.
            static thread_local std::unique_ptr<uint8_t[]> large;
            if (!large) {
                large.reset(new uint8_t[ipc::kMaxBlockSize]);
            }
            std::memcpy(large.get(), input, ipc::kInlinePayload);
            if (!ipc::readExact(fd, large.get() + ipc::kInlinePayload,
                                h.inputLength - ipc::kInlinePayload)) {
                logLine("handle of process %d: frame shorter than its input length; closing it",
                        openerPid_);
                end(server);
                return;
            }
            input = large.get();
        }
        if (!server.rearm(fd, this)) {
            end(server);
        }
        // The client reports an overlapped request as pending only after this
        // frame, so its next request cannot overtake this one on another worker.
        if (handle &&
            handle->control(h.requestId, pid, h.controlCode,
                            std::span<const uint8_t>(input, h.inputLength), h.outputLength)) {
            sendAccepted(h.requestId);
        }
    }

    void end(Server& server) override {
        if (ended_.exchange(true)) {
            return;
        }
        server.dropSource(this);
        ::shutdown(fd, SHUT_RDWR);
        std::shared_ptr<DeviceHandle> handle;
        {
            std::lock_guard lock(handleMu_);
            handle = std::move(handle_);
        }
        if (handle) {
            handle->closeHandle();
        }
    }

    void reply(uint64_t id, uint32_t status, const void* block, uint32_t information) override {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Reply);
        h.requestId = id;
        h.status = status;
        h.information = information;
        h.payloadLength = information;
        std::lock_guard lock(writeMu_);
        if (broken_) {
            return;
        }
        if (!ipc::writeFrame(fd, h, block)) {
            // A partly written frame would corrupt the stream: the handle ends
            // here; its reader sees the end and closes it.
            broken_ = true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                logLine("handle of process %d: client takes no replies; closing it", openerPid_);
            }
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    // The driver returned with request `id` pending. Any worker thread.
    void sendAccepted(uint64_t id) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Accepted);
        h.requestId = id;
        std::lock_guard lock(writeMu_);
        if (broken_) {
            return;
        }
        if (!ipc::writeFrame(fd, h, nullptr)) {
            broken_ = true;
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    bool sendOpen(uint32_t status) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Open);
        h.status = status;
        std::lock_guard lock(writeMu_);
        return ipc::writeFrame(fd, h, nullptr);
    }

private:
    const int32_t openerPid_;
    std::atomic<bool> ended_{false};
    // Guards handle_. Leaf lock.
    std::mutex handleMu_;
    std::shared_ptr<DeviceHandle> handle_;
    // Guards writes of frames on fd and broken_. Leaf lock; held across one send.
    std::mutex writeMu_;
    bool broken_ = false;
};

// The listening socket of one device interface.
struct ListenerSource final : Server::Source {
    ListenerSource(int socket, std::string socketPath, std::shared_ptr<DeviceEndpoint> ep)
        : path(std::move(socketPath)), endpoint(std::move(ep)) {
        fd = socket;
    }
    ~ListenerSource() override { unlinkOnce(); }

    // Stops accepting at once, even while a worker still holds this source.
    void end(Server& server) override {
        server.dropSource(this);
        unlinkOnce();
        ::shutdown(fd, SHUT_RDWR);
    }

    void unlinkOnce() {
        if (!unlinked.exchange(true)) {
            ::unlink(path.c_str());
        }
    }

    void onReady(Server& server) override {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        int acceptErrno = errno;
        if (!server.rearm(fd, this)) {
            if (c >= 0) {
                ::close(c);  // the interface is going away
            }
            return;
        }
        if (c < 0) {
            if (acceptErrno != EAGAIN && acceptErrno != EINTR && acceptErrno != ECONNABORTED &&
                acceptErrno != EINVAL) {
                logLine("accept on %s: %s", path.c_str(), std::strerror(acceptErrno));
            }
            return;
        }
        int on = 1;
        (void)::setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        setTimeout(c, SO_RCVTIMEO, server.options_.receiveTimeoutMs);
        setTimeout(c, SO_SNDTIMEO, server.options_.sendTimeoutMs);
        auto conn = std::make_shared<Connection>(c, peerPid(c));
        auto opened = endpoint->open(peerPid(c), conn);
        if (!opened) {
            (void)conn->sendOpen(opened.error());
            return;  // the connection closes with its last reference
        }
        conn->attach(*opened);
        if (!server.addSource(conn, c) || !conn->sendOpen(ipc::kStatusSuccess)) {
            conn->end(server);
        }
    }

    const std::string path;
    const std::shared_ptr<DeviceEndpoint> endpoint;
    std::atomic<bool> unlinked{false};
};

// One `ctl` command: read, run, answer, close.
struct ControlConnection {
    static void serve(int c, const CtlHandler& handler) {
        FrameHeader h;
        std::string payload;
        bool ok = ipc::readExact(c, &h, sizeof h) && h.magic == ipc::kFrameMagic &&
                  static_cast<FrameKind>(h.kind) == FrameKind::CtlCommand &&
                  h.payloadLength <= ipc::kMaxCtlPayload;
        if (ok) {
            payload.resize(h.payloadLength);
            ok = ipc::readExact(c, payload.data(), payload.size());
        }
        if (!ok) {
            logLine("control socket: malformed command; connection closed");
            return;
        }
        ipc::CtlAnswer answer = handler(ipc::splitCtlWords(payload));
        FrameHeader r;
        r.kind = static_cast<uint16_t>(FrameKind::CtlReply);
        r.status = answer.status;
        r.payloadLength = static_cast<uint32_t>(answer.text.size());
        (void)ipc::writeAll2(c, &r, sizeof r, answer.text.data(), answer.text.size());
    }
};

struct ControlListenerSource final : Server::Source {
    ControlListenerSource(int socket, std::string socketPath, CtlHandler h)
        : path(std::move(socketPath)), handler(std::move(h)) {
        fd = socket;
    }
    ~ControlListenerSource() override { ::unlink(path.c_str()); }

    void onReady(Server& server) override {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (!server.rearm(fd, this) || c < 0) {
            if (c >= 0) {
                ::close(c);
            }
            return;
        }
        setTimeout(c, SO_RCVTIMEO, server.options_.receiveTimeoutMs);
        setTimeout(c, SO_SNDTIMEO, server.options_.sendTimeoutMs);
        ControlConnection::serve(c, handler);
        ::close(c);
    }

    const std::string path;
    const CtlHandler handler;
};

Result<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        return Err{std::string("epoll_create1: ") + std::strerror(errno)};
    }
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        ::close(ep);
        return Err{std::string("eventfd: ") + std::strerror(errno)};
    }
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once set, every worker sees it
    ev.data.ptr = nullptr;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) < 0) {
        ::close(stop);
        ::close(ep);
        return Err{std::string("epoll_ctl: ") + std::strerror(errno)};
    }
    std::unique_ptr<Server> s(new Server(std::move(options), ep, stop));
    s->spawnWorker();
    s->spawnWorker();
    return s;
}

Server::Server(ServerOptions options, int epollFd, int stopFd)
    : options_(std::move(options)), epollFd_(epollFd), stopFd_(stopFd) {}

Server::~Server() {
    stop();
    ::close(stopFd_);
    ::close(epollFd_);
}

Result<int, std::string> Server::bindListener(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        return Err{"socket path too long: " + path};
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Err{std::string("socket: ") + std::strerror(errno)};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a stale file of an earlier host; the lock proves it dead
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::chmod(path.c_str(), 0660) < 0 ||
        (options_.socketGroup &&
         ::chown(path.c_str(), static_cast<uid_t>(-1), *options_.socketGroup) < 0) ||
        ::listen(fd, 128) < 0) {
        std::string e = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return Err{e};
    }
    return fd;
}

Status<std::string> Server::addInterface(const std::string& linkName,
                                         std::shared_ptr<DeviceEndpoint> endpoint) {
    std::string path = ipc::interfaceSocketPath(options_.runtimeDir, linkName);
    {
        Lock lock(mu_);
        if (stopping_) {
            return Err{std::string("host is stopping")};
        }
        if (interfaces_.count(ipc::normalizeLinkName(linkName)) != 0) {
            return Err{"interface already served: " + linkName};
        }
    }
    auto fd = bindListener(path);
    if (!fd) {
        return Err{fd.error()};
    }
    auto src = std::make_shared<ListenerSource>(*fd, path, std::move(endpoint));
    {
        Lock lock(mu_);
        interfaces_[ipc::normalizeLinkName(linkName)] = src;
    }
    if (!addSource(src, *fd)) {
        removeInterface(linkName);
        return Err{"cannot serve " + path};
    }
    return {};
}

void Server::removeInterface(const std::string& linkName) {
    std::shared_ptr<Source> src;
    {
        Lock lock(mu_);
        auto it = interfaces_.find(ipc::normalizeLinkName(linkName));
        if (it == interfaces_.end()) {
            return;
        }
        src = it->second;
        interfaces_.erase(it);
    }
    src->end(*this);
}

Status<std::string> Server::addControl(CtlHandler handler) {
    std::string path = ipc::controlSocketPath(options_.runtimeDir);
    auto fd = bindListener(path);
    if (!fd) {
        return Err{fd.error()};
    }
    auto src = std::make_shared<ControlListenerSource>(*fd, path, std::move(handler));
    {
        Lock lock(mu_);
        control_ = src;
    }
    if (!addSource(src, *fd)) {
        return Err{"cannot serve " + path};
    }
    return {};
}

bool Server::addSource(const std::shared_ptr<Source>& s, int fd) {
    {
        Lock lock(mu_);
        if (stopping_) {
            return false;
        }
        sources_[s.get()] = s;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = s.get();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
        logLine("epoll_ctl add: %s", std::strerror(errno));
        dropSource(s.get());
        return false;
    }
    return true;
}

bool Server::rearm(int fd, void* key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = key;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Server::dropSource(Source* s) {
    std::shared_ptr<Source> keep;
    {
        Lock lock(mu_);
        auto it = sources_.find(s);
        if (it == sources_.end()) {
            return;
        }
        keep = std::move(it->second);
        sources_.erase(it);
    }
    (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, s->fd, nullptr);
    // `keep` may be the last reference; the fd closes with the object.
}

std::shared_ptr<Server::Source> Server::findSource(void* key) {
    Lock lock(mu_);
    auto it = sources_.find(key);
    return it == sources_.end() ? nullptr : it->second;
}

int Server::handleCount() {
    Lock lock(mu_);
    int n = 0;
    for (auto& [k, s] : sources_) {
        n += dynamic_cast<Connection*>(s.get()) != nullptr ? 1 : 0;
    }
    return n;
}

void Server::spawnWorker() {
    Lock lock(threadsMu_);
    if (joined_ || static_cast<int>(threads_.size()) >= options_.maxThreads) {
        return;
    }
    threads_.emplace_back([this] { worker(); });
}

void Server::worker() {
    for (;;) {
        epoll_event ev{};
        idle_.fetch_add(1, std::memory_order_relaxed);
        int n = ::epoll_wait(epollFd_, &ev, 1, -1);
        int stillIdle = idle_.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            logLine("epoll_wait: %s", std::strerror(errno));
            return;
        }
        if (n == 0) {
            continue;
        }
        if (ev.data.ptr == nullptr) {
            return;  // stop
        }
        if (stillIdle == 0) {
            spawnWorker();
        }
        if (auto src = findSource(ev.data.ptr)) {
            src->onReady(*this);
        }
    }
}

void Server::stop() {
    std::vector<std::shared_ptr<Source>> all;
    {
        Lock lock(mu_);
        stopping_ = true;
        for (auto& [k, s] : sources_) {
            all.push_back(s);
        }
        interfaces_.clear();
        control_.reset();
    }
    for (auto& s : all) {
        s->end(*this);
    }
    all.clear();
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    std::vector<std::thread> threads;
    {
        Lock lock(threadsMu_);
        joined_ = true;
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace vexa::host
