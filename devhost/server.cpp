#include "devhost/server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "devhost/log.h"
#include "platform/ipc/block_codec.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/paths.h"

namespace vexa::host {

using ipc::FrameHeader;
using ipc::FrameKind;
using ipc::OutgoingFrame;

struct Server::Source {
    virtual ~Source() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A readiness event of the pool's set. Registrations are one-shot, so one
    // pool thread at a time handles a source's event; `w` is that thread's slot.
    virtual void onEvent(Server& server, Worker& w, uint32_t events) = 0;
    // The server stops, or the source failed: end whatever it serves. Any thread.
    virtual void end(Server& server) { server.dropSource(this); }
    int fd = -1;
};

class Connection;

// One pool thread as the supervisor sees it.
struct Server::Worker {
    // Guards the fields below. Taken by its thread around each request it runs
    // and by the supervisor (after threadsMu_). Leaf otherwise.
    Mutex mu;
    std::shared_ptr<Connection> running GUARDED_BY(mu);  // whose request runs here
    uint64_t requestId GUARDED_BY(mu) = 0;
    int64_t startTick GUARDED_BY(mu) = 0;
    int64_t lastWorking GUARDED_BY(mu) = 0;
    bool handedOff GUARDED_BY(mu) = false;  // the reader role went to another thread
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

// The reading thread's buffer for one message.
uint8_t* messageBuffer() {
    thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[ipc::kMaxMessage]);
    return buf.get();
}

}  // namespace

// One open handle: a connected client socket (SOCK_SEQPACKET, blocking, with a
// receive time-out of parkAfterMs). See server.h for who reads and who writes.
class Connection final : public Server::Source,
                         public ReplySink,
                         public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, int socket, int32_t openerPid)
        : server_(server), openerPid_(openerPid) {
        fd = socket;
    }
    // Every way a connection ends empties its queue first; what a queue might
    // still hold goes back to the server's count all the same.
    ~Connection() override {
        if (queuedBytes_ != 0) {
            server_.replies_.give(queuedBytes_);
        }
    }

    void attach(std::shared_ptr<DeviceHandle> handle) {
        std::lock_guard lock(handleMu_);
        handle_ = std::move(handle);
        attached_ = true;
    }

    bool sendOpen(uint32_t status) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Open);
        h.status = status;
        OutgoingFrame f(h, nullptr, 0);
        size_t next = 0;
        return ipc::sendMessages(fd, f, &next, true) && next == 1;
    }

    void onEvent(Server& server, Server::Worker& w, uint32_t events) override {
        bool read = false;
        bool flush = false;
        {
            std::lock_guard lock(armMu_);
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && wantIn_) {
                wantIn_ = false;  // this thread becomes the reader
                read = true;
            }
            if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 && wantOut_) {
                wantOut_ = false;  // flushQueue asks again if it must
                flush = true;
            }
            armLocked();
        }
        if (flush) {
            flushQueue();
        }
        if (read) {
            readLoop(server, w);
        }
    }

    // Parks the handle: its next frame is read by whichever pool thread takes
    // the readiness event. Reader role holder, or the supervisor on its behalf.
    void park() {
        std::lock_guard lock(armMu_);
        if (inputEnded_) {
            return;
        }
        wantIn_ = true;
        armLocked();
    }

    void end(Server& /*server*/) override {
        if (ended_.exchange(true)) {
            return;
        }
        {
            std::lock_guard lock(writeMu_);
            broken_ = true;
            clearQueueLocked();
        }
        ::shutdown(fd, SHUT_RDWR);
        closeHandle();
    }

    void reply(uint64_t id, uint32_t status, const void* block, uint32_t information,
               bool synchronous, const ipc::KnownZeros& zeros) override {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Reply);
        h.flags = synchronous ? ipc::kFlagSynchronous : 0;
        h.requestId = id;
        h.status = status;
        h.information = information;
        sendOrQueue(OutgoingFrame(h, block, information, zeros), true);
    }

    void handleClosed() override {
        bool dropNow = false;
        {
            std::lock_guard lock(writeMu_);
            closed_ = true;
            dropNow = queue_.empty();
        }
        if (dropNow) {
            server_.dropSource(this);
        }
    }

    // Small frames the server itself sends: Accepted and Working.
    void sendNotice(FrameKind kind, uint64_t id) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(kind);
        h.requestId = id;
        sendOrQueue(OutgoingFrame(h, nullptr, 0), false);
    }

private:
    // One frame of the client, possibly spread over several messages.
    enum class Take { Complete, Partial, Malformed };

    void readLoop(Server& server, Server::Worker& w) {
        uint8_t* buf = messageBuffer();
        for (;;) {
            if (ended_.load(std::memory_order_acquire) || !mayRead()) {
                return;
            }
            // Short of threads, a reader keeps its thread only while frames are
            // there to read, so that every handle gets its turn.
            const ipc::Message m = ipc::receiveMessage(fd, buf, true, server.threadsShort());
            if (m.size < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    park();  // nothing to read for a while: give the thread back
                    return;
                }
                if (errno != ECONNRESET) {
                    logLine("handle of process %d: receive failed (%s); closing it", openerPid_,
                            std::strerror(errno));
                    end(server);
                    return;
                }
            }
            if (m.size <= 0) {
                inputEnded();
                return;
            }
            const uint8_t* encoded = nullptr;
            std::string why;
            switch (take(buf, m, &encoded, &why)) {
                case Take::Partial:
                    continue;
                case Take::Malformed:
                    logLine("handle of process %d: malformed frame (%s); closing it", openerPid_,
                            why.c_str());
                    end(server);
                    return;
                case Take::Complete:
                    break;
            }
            if (!dispatch(server, w, encoded)) {
                return;  // the reader role went to another thread meanwhile
            }
        }
    }

    // Takes one message into the frame being read. Reader role held.
    Take take(const uint8_t* buf, const ipc::Message& m, const uint8_t** encoded,
              std::string* why) {
        if (m.truncated) {
            *why = "message larger than " + std::to_string(ipc::kMaxMessage) + " bytes";
            return Take::Malformed;
        }
        const size_t size = static_cast<size_t>(m.size);
        if (assembly_) {
            if (size > head_.payloadLength - have_) {
                *why = "continuation longer than its frame";
                return Take::Malformed;
            }
            std::memcpy(assembly_.get() + have_, buf, size);
            have_ += size;
            if (have_ < head_.payloadLength) {
                return Take::Partial;
            }
            assemblyCharge_.release();
            *encoded = assembly_.get();
            return Take::Complete;
        }
        if (size < sizeof head_) {
            *why = "message shorter than a frame header";
            return Take::Malformed;
        }
        std::memcpy(&head_, buf, sizeof head_);
        if (std::string e = ipc::checkClientFrame(head_); !e.empty()) {
            *why = e;
            return Take::Malformed;
        }
        if (size - sizeof head_ > head_.payloadLength) {
            *why = "message longer than its frame";
            return Take::Malformed;
        }
        senderPid_ = m.senderPid > 0 ? m.senderPid : openerPid_;
        have_ = size - sizeof head_;
        if (have_ < head_.payloadLength) {
            // Charged before it is made; partial frames held longest make room.
            const int fd = this->fd;
            const int32_t pid = openerPid_;
            server_.partials_.take(assemblyCharge_, head_.payloadLength, [fd, pid] {
                logLine(
                    "handle of process %d: its partial frame is dropped to make room for "
                    "newer ones; closing it",
                    pid);
                ::shutdown(fd, SHUT_RDWR);
            });
            assembly_.reset(new uint8_t[head_.payloadLength]);
            std::memcpy(assembly_.get(), buf + sizeof head_, have_);
            return Take::Partial;
        }
        *encoded = buf + sizeof head_;
        return Take::Complete;
    }

    // Runs the frame just read. False when this thread lost the reader role
    // while the request ran.
    bool dispatch(Server& server, Server::Worker& w, const uint8_t* encoded) {
        // The frame is this thread's from here on: once the request runs, the
        // reader role (and head_, assembly_) may pass to another thread.
        const FrameHeader h = head_;
        const int32_t pid = senderPid_;
        const std::unique_ptr<uint8_t[]> frameBytes = std::move(assembly_);
        const HandleUse use(*this);
        const std::shared_ptr<DeviceHandle>& handle = use.handle;
        if (static_cast<FrameKind>(h.kind) == FrameKind::Cancel) {
            if (handle) {
                handle->cancel(h.requestId);
            }
            return true;
        }
        if (!ipc::checkEncoding(encoded, h.payloadLength, h.inputLength)) {
            logLine("handle of process %d: malformed block; closing it", openerPid_);
            end(server);
            return false;
        }
        if (!handle) {
            return true;
        }
        if (!startRequest()) {
            // The client has gone while earlier requests ran: the ones it left
            // behind never reach the driver.
            inputEnded();
            return false;
        }
        const InputBlock input{encoded, h.payloadLength, h.inputLength};
        {
            Lock lock(w.mu);
            w.running = shared_from_this();
            w.requestId = h.requestId;
            w.startTick = w.lastWorking = server.tick();
            w.handedOff = false;
        }
        server.requestStarted(w);
        const bool pending =
            handle->control(h.requestId, pid, h.controlCode, input, h.outputLength);
        bool handedOff = false;
        {
            Lock lock(w.mu);
            handedOff = w.handedOff;
            w.running.reset();
        }
        if (pending) {
            // The client reports an overlapped request as pending only after
            // this frame, so its next request cannot reach the driver first.
            sendNotice(FrameKind::Accepted, h.requestId);
        }
        return !handedOff;
    }

    // The client closed its end for writing (or entirely): no request follows,
    // but replies still go out until the handle is closed.
    void inputEnded() {
        {
            std::lock_guard lock(armMu_);
            inputEnded_ = true;
        }
        closeHandle();
    }

    // Closes the handle now, or, while frames of it are being run
    // (HandleUse), when the last of them is done. Any thread.
    void closeHandle() {
        std::shared_ptr<DeviceHandle> handle;
        bool attached = false;
        {
            std::lock_guard lock(handleMu_);
            if (uses_ > 0 && handle_) {
                closeWanted_ = true;
                return;
            }
            handle = std::move(handle_);
            attached = attached_;
        }
        if (handle) {
            handle->closeHandle();  // its handleClosed drops the connection
        } else if (!attached) {
            server_.dropSource(this);
        }
    }

    // The handle for one frame being run, from the read to the Accepted notice.
    // While one is held the handle is not closed: a request whose thread lost
    // the reader role before its control() got into the device side would
    // otherwise meet a closed handle there (and its reply would be lost) when
    // the next reader finds the client's input ended. The last one released
    // does a close asked for meanwhile.
    struct HandleUse {
        explicit HandleUse(Connection& c) : conn(c) {
            std::lock_guard lock(c.handleMu_);
            ++c.uses_;
            handle = c.handle_;
        }
        ~HandleUse() {
            bool close = false;
            {
                std::lock_guard lock(conn.handleMu_);
                close = --conn.uses_ == 0 && conn.closeWanted_;
                if (close) {
                    conn.closeWanted_ = false;
                }
            }
            if (close) {
                conn.closeHandle();
            }
        }
        HandleUse(const HandleUse&) = delete;
        HandleUse& operator=(const HandleUse&) = delete;
        Connection& conn;
        std::shared_ptr<DeviceHandle> handle;
    };

    // Sends a frame now or queues it; `completes`: the reply of a request in
    // flight.
    void sendOrQueue(OutgoingFrame frame, bool completes) {
        std::lock_guard lock(writeMu_);
        if (completes && inFlight_ > 0) {
            --inFlight_;
        }
        if (broken_) {
            return;
        }
        size_t next = 0;
        if (queue_.empty()) {
            if (!ipc::sendMessages(fd, frame, &next, true)) {
                breakLocked(nullptr);
                return;
            }
            if (next == frame.messageCount()) {
                resumeLocked();
                return;
            }
        }
        // What a queued frame really holds: its object (with the inline buffer) and
        // its copy of a large block.
        frame.own();
        const size_t cost = sizeof(Pending) + frame.heapBytes();
        if (queuedBytes_ + cost > server_.options().replyQueueLimit) {
            breakLocked("client takes no replies");
            return;
        }
        if (!server_.replies_.take(cost)) {
            breakLocked("client takes no replies (the host's reply memory is full)");
            return;
        }
        const bool wasEmpty = queue_.empty();
        queuedBytes_ += cost;
        queue_.push_back({std::move(frame), next});
        if (wasEmpty) {
            setWantOut();
        }
        resumeLocked();
    }

    // Whether the reader may read another frame: the handle's requests in flight
    // and frames queued stay below maxOutstandingPerHandle. If not, the handle is
    // left unread until a reply or a flush brings it below (resumeLocked).
    bool mayRead() {
        std::lock_guard lock(writeMu_);
        if (broken_ || inFlight_ + queue_.size() < outstandingLimit()) {
            return true;  // (a broken one is read to its end)
        }
        throttled_ = true;
        return false;
    }

    // A request is about to enter the driver. False when the client has closed
    // its socket while earlier requests of it were in flight: what it sent
    // after them is dropped. Reader role held.
    bool startRequest() {
        bool pipelined = false;
        {
            std::lock_guard lock(writeMu_);
            if (broken_) {
                return false;  // no reply could reach the client
            }
            pipelined = inFlight_ > 0 || resumed_;
            resumed_ = false;
        }
        if (pipelined) {
            pollfd p{fd, 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
                return false;
            }
        }
        std::lock_guard lock(writeMu_);
        ++inFlight_;
        return true;
    }

    size_t outstandingLimit() const {
        return static_cast<size_t>(std::max(1, server_.options().maxOutstandingPerHandle));
    }

    // Reading resumes once the handle is below its bound again. writeMu_ held.
    void resumeLocked() {
        if (throttled_ && (broken_ || inFlight_ + queue_.size() < outstandingLimit())) {
            throttled_ = false;
            resumed_ = true;
            park();
        }
    }

    // writeMu_ held.
    void clearQueueLocked() {
        server_.replies_.give(queuedBytes_);
        queue_.clear();
        queuedBytes_ = 0;
    }

    void flushQueue() {
        bool dropNow = false;
        {
            std::lock_guard lock(writeMu_);
            while (!queue_.empty() && !broken_) {
                Pending& p = queue_.front();
                if (!ipc::sendMessages(fd, p.frame, &p.next, true)) {
                    breakLocked(nullptr);
                    break;
                }
                if (p.next < p.frame.messageCount()) {
                    setWantOut();
                    return;
                }
                const size_t cost = sizeof(Pending) + p.frame.heapBytes();
                queuedBytes_ -= cost;
                server_.replies_.give(cost);
                queue_.pop_front();
            }
            resumeLocked();
            dropNow = closed_;
        }
        if (dropNow) {
            server_.dropSource(this);
        }
    }

    // The connection cannot carry frames any more: the reader sees the end and
    // closes the handle. writeMu_ held.
    void breakLocked(const char* why) {
        broken_ = true;
        clearQueueLocked();
        if (why != nullptr) {
            logLine("handle of process %d: %s; closing it", openerPid_, why);
        }
        ::shutdown(fd, SHUT_RDWR);
        resumeLocked();  // a reader must see the end and close the handle
    }

    // writeMu_ held (lock order: writeMu_ -> armMu_).
    void setWantOut() {
        std::lock_guard lock(armMu_);
        wantOut_ = true;
        armLocked();
    }

    // Arms the one-shot registration with what is wanted now. armMu_ held.
    void armLocked() {
        const uint32_t events = (wantIn_ ? EPOLLIN : 0u) | (wantOut_ ? EPOLLOUT : 0u);
        if (events != 0) {
            (void)server_.arm(fd, this, events);
        }
    }

    Server& server_;
    const int32_t openerPid_;
    std::atomic<bool> ended_{false};

    // Guards handle_, attached_, uses_ and closeWanted_. Leaf lock.
    std::mutex handleMu_;
    std::shared_ptr<DeviceHandle> handle_;
    bool attached_ = false;
    int uses_ = 0;              // HandleUse objects alive
    bool closeWanted_ = false;  // closeHandle came while uses_ > 0

    // The frame being read; touched only by the reader role holder.
    FrameHeader head_;
    int32_t senderPid_ = 0;
    std::unique_ptr<uint8_t[]> assembly_;  // encoded block of a multi-message frame
    size_t have_ = 0;
    PartialFrameBudget::Charge assemblyCharge_;  // assembly_ while its frame is partial

    // Guards the reply queue, the count of requests in flight and
    // broken_/closed_/throttled_. Held across one non-blocking send; taken before
    // armMu_.
    struct Pending {
        OutgoingFrame frame;
        size_t next;  // first message not yet sent
    };
    std::mutex writeMu_;
    std::deque<Pending> queue_;
    size_t queuedBytes_ = 0;  // memory of queue_, charged to the server's replies_
    size_t inFlight_ = 0;     // requests sent to the driver and not yet replied to
    bool throttled_ = false;  // not read until inFlight_ and queue_ go below the bound
    bool resumed_ = false;    // read again after throttled_: the client may have gone
    bool broken_ = false;
    bool closed_ = false;

    // Guards the wanted events of the epoll registration and inputEnded_. Leaf.
    std::mutex armMu_;
    bool wantIn_ = true;  // registered parked
    bool wantOut_ = false;
    bool inputEnded_ = false;
};

// The listening socket of one device interface.
struct ListenerSource final : Server::Source {
    ListenerSource(int socket, std::string socketPath, std::shared_ptr<DeviceEndpoint> ep)
        : path(std::move(socketPath)), endpoint(std::move(ep)) {
        fd = socket;
    }
    ~ListenerSource() override { unlinkOnce(); }

    // Stops accepting at once, even while a pool thread still holds this source.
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

    void onEvent(Server& server, Server::Worker& w, uint32_t) override {
        int c = acceptOne(fd, SOCK_CLOEXEC, path, &shortageSaidMs);
        if (!server.arm(fd, this, EPOLLIN)) {
            if (c >= 0) {
                ::close(c);  // the interface is going away
            }
            return;
        }
        if (c < 0) {
            return;
        }
        int on = 1;
        (void)::setsockopt(c, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        setTimeout(c, SO_RCVTIMEO, server.options().parkAfterMs);
        const int32_t pid = peerPid(c);
        auto conn = std::make_shared<Connection>(server, c, pid);
        // An open the driver holds up (its device lock is busy with a long command)
        // is supervised like a request: the client hears Working frames (request id
        // 0) until the Open frame, so it waits for a busy board instead of giving up.
        // The open is never handed off: the handle has no reader before it exists.
        {
            Lock lock(w.mu);
            w.running = conn;
            w.requestId = 0;
            w.startTick = w.lastWorking = server.tick();
            w.handedOff = true;
        }
        server.requestStarted(w);
        auto opened = endpoint->open(pid, conn);
        {
            Lock lock(w.mu);
            w.running.reset();
        }
        if (!opened) {
            (void)conn->sendOpen(opened.error());
            return;  // the connection closes with its last reference
        }
        conn->attach(*opened);
        // Registered parked: its first frame wakes a pool thread.
        if (!conn->sendOpen(ipc::kStatusSuccess) || !server.addSource(conn, EPOLLIN)) {
            conn->end(server);
        }
    }

    // Accepts one connection; backs off when descriptors run out and says so once
    // per quiet period: a descriptor freed for a moment in the middle of a shortage
    // lets one accept through, which must not start a new message. -1 when there is
    // none.
    static int acceptOne(int listener, int flags, const std::string& where,
                         std::atomic<int64_t>* lastSaid) {
        int c = ::accept4(listener, nullptr, nullptr, flags);
        if (c >= 0) {
            return c;
        }
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            int64_t said = lastSaid->load();
            if ((said == 0 || now - said >= kShortageQuietMs) &&
                lastSaid->compare_exchange_strong(said, now)) {
                logLine("accept on %s: %s; accepting again every %d ms until it succeeds",
                        where.c_str(), std::strerror(e), kAcceptBackoffMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
        } else if (e != EAGAIN && e != EINTR && e != ECONNABORTED && e != EINVAL) {
            logLine("accept on %s: %s", where.c_str(), std::strerror(e));
        }
        return -1;
    }

    static constexpr int kAcceptBackoffMs = 100;
    static constexpr int64_t kShortageQuietMs = 10000;  // one message per shortage
    const std::string path;
    const std::shared_ptr<DeviceEndpoint> endpoint;
    std::atomic<bool> unlinked{false};
    std::atomic<int64_t> shortageSaidMs{0};  // when a descriptor shortage was last logged
};

// One `ctl` command on a non-blocking stream socket: read whole, run, answer,
// close. It holds a pool thread only while its command runs.
class ControlConnection final : public Server::Source {
public:
    // `role`: the caller's, or none for a caller the host refuses.
    ControlConnection(int socket, std::optional<CtlRole> role, CtlHandler handler)
        : role_(role), handler_(std::move(handler)) {
        fd = socket;
    }

    void onEvent(Server& server, Server::Worker&, uint32_t) override {
        // One event at a time (one-shot registrations); the lock orders the
        // state between the pool threads that take successive events.
        std::lock_guard lock(mu_);
        if (!answered_) {
            switch (readCommand()) {
                case Progress::More:
                    (void)server.arm(fd, this, EPOLLIN);
                    return;
                case Progress::Failed:
                    server.dropSource(this);
                    return;
                case Progress::Done:
                    break;
            }
            ipc::CtlAnswer answer =
                role_ ? handler_(*role_, ipc::splitCtlWords(payload_))
                      : ipc::CtlAnswer{1,
                                       "permission denied: the control socket serves the "
                                       "host's own user (uid " +
                                           std::to_string(::geteuid()) + "), root" +
                                           " and the members of its admin group\n"};
            FrameHeader r;
            r.kind = static_cast<uint16_t>(FrameKind::CtlReply);
            r.status = answer.status;
            r.payloadLength = static_cast<uint32_t>(answer.text.size());
            out_.assign(reinterpret_cast<const char*>(&r), sizeof r);
            out_ += answer.text;
            answered_ = true;
        }
        while (sent_ < out_.size()) {
            ssize_t n =
                ::send(fd, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                (void)server.arm(fd, this, EPOLLOUT);
                return;
            }
            if (n < 0) {
                break;
            }
            sent_ += static_cast<size_t>(n);
        }
        server.dropSource(this);
    }

private:
    enum class Progress { More, Done, Failed };

    // Reads what has come of the command; its buffer grows with what arrives.
    Progress readCommand() {
        for (;;) {
            char chunk[4096];
            char* dst = chunk;
            size_t want = 0;
            if (headerHave_ < sizeof header_) {
                dst = reinterpret_cast<char*>(&header_) + headerHave_;
                want = sizeof header_ - headerHave_;
            } else {
                want = std::min(sizeof chunk, header_.payloadLength - payload_.size());
            }
            if (want == 0) {
                return Progress::Done;
            }
            ssize_t n = ::recv(fd, dst, want, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return Progress::More;
            }
            if (n <= 0) {
                if (headerHave_ != 0) {
                    logLine("control socket: command cut short; connection closed");
                }
                return Progress::Failed;
            }
            if (headerHave_ < sizeof header_) {
                headerHave_ += static_cast<size_t>(n);
                if (headerHave_ == sizeof header_ &&
                    (header_.magic != ipc::kFrameMagic ||
                     static_cast<FrameKind>(header_.kind) != FrameKind::CtlCommand ||
                     header_.payloadLength > ipc::kMaxCtlCommand)) {
                    logLine("control socket: malformed command; connection closed");
                    return Progress::Failed;
                }
            } else {
                payload_.append(chunk, static_cast<size_t>(n));
            }
        }
    }

    const std::optional<CtlRole> role_;
    const CtlHandler handler_;
    // Guards the command and answer below. Leaf lock, held across the command.
    std::mutex mu_;
    FrameHeader header_;
    size_t headerHave_ = 0;
    std::string payload_;
    bool answered_ = false;
    std::string out_;
    size_t sent_ = 0;
};

// The role of the process at the other end of a control connection, from the
// credentials the kernel took at its connect: none for a stranger.
std::optional<CtlRole> callerRole(int fd, std::optional<gid_t> adminGroup) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        return std::nullopt;
    }
    if (cred.uid == ::geteuid() || cred.uid == 0) {
        return CtlRole::Owner;
    }
    if (!adminGroup) {
        return std::nullopt;
    }
    if (cred.gid == *adminGroup) {
        return CtlRole::Admin;
    }
    gid_t groups[256];
    len = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
        for (size_t i = 0; i < len / sizeof(gid_t); ++i) {
            if (groups[i] == *adminGroup) {
                return CtlRole::Admin;
            }
        }
    }
    return std::nullopt;
}

struct ControlListenerSource final : Server::Source {
    ControlListenerSource(int socket, std::string socketPath, CtlHandler h)
        : path(std::move(socketPath)), handler(std::move(h)) {
        fd = socket;
    }
    ~ControlListenerSource() override { ::unlink(path.c_str()); }

    void onEvent(Server& server, Server::Worker&, uint32_t) override {
        int c = ListenerSource::acceptOne(fd, SOCK_CLOEXEC | SOCK_NONBLOCK, path, &shortageSaidMs);
        if (!server.arm(fd, this, EPOLLIN)) {
            if (c >= 0) {
                ::close(c);
            }
            return;
        }
        if (c < 0) {
            return;
        }
        auto conn = std::make_shared<ControlConnection>(
            c, callerRole(c, server.options().adminGroup), handler);
        (void)server.addSource(conn, EPOLLIN);
    }

    const std::string path;
    const CtlHandler handler;
    std::atomic<int64_t> shortageSaidMs{0};  // when a descriptor shortage was last logged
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
    ev.events = EPOLLIN;  // level-triggered: once set, every pool thread sees it
    ev.data.ptr = nullptr;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) < 0) {
        ::close(stop);
        ::close(ep);
        return Err{std::string("epoll_ctl: ") + std::strerror(errno)};
    }
    std::unique_ptr<Server> s(new Server(std::move(options), ep, stop));
    try {
        s->supervisor_ = std::thread([raw = s.get()] { raw->supervisor(); });
    } catch (const std::system_error& e) {
        return Err{std::string("cannot start the supervisor thread: ") + e.what()};
    }
    s->spawnThread();
    return s;
}

Server::Server(ServerOptions options, int epollFd, int stopFd)
    : options_(std::move(options)),
      epollFd_(epollFd),
      stopFd_(stopFd),
      replies_(options_.replyMemoryLimit),
      partials_(options_.partialFrameLimit) {}

Server::~Server() {
    stop();
    ::close(stopFd_);
    ::close(epollFd_);
}

Result<int, std::string> Server::bindListener(const std::string& path, int type,
                                              std::optional<gid_t> group) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        return Err{"socket path too long: " + path};
    }
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Err{std::string("socket: ") + std::strerror(errno)};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a stale file of an earlier host; the lock proves it dead
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::chmod(path.c_str(), group ? 0660 : 0600) < 0 ||
        (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) < 0) ||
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
    // Interface sockets: the host's user and group, and the socket group.
    auto fd = bindListener(path, SOCK_SEQPACKET, options_.socketGroup.value_or(::getegid()));
    if (!fd) {
        return Err{fd.error()};
    }
    auto src = std::make_shared<ListenerSource>(*fd, path, std::move(endpoint));
    {
        Lock lock(mu_);
        interfaces_[ipc::normalizeLinkName(linkName)] = src;
    }
    if (!addSource(src, EPOLLIN)) {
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
    // The control socket: the host's user (and root), and the admin group.
    auto fd = bindListener(path, SOCK_STREAM, options_.adminGroup);
    if (!fd) {
        return Err{fd.error()};
    }
    auto src = std::make_shared<ControlListenerSource>(*fd, path, std::move(handler));
    {
        Lock lock(mu_);
        control_ = src;
    }
    if (!addSource(src, EPOLLIN)) {
        return Err{"cannot serve " + path};
    }
    return {};
}

bool Server::addSource(const std::shared_ptr<Source>& s, uint32_t events) {
    {
        Lock lock(mu_);
        if (stopping_) {
            return false;
        }
        sources_[s.get()] = s;
    }
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = s.get();
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, s->fd, &ev) < 0) {
        logLine("epoll_ctl add: %s", std::strerror(errno));
        dropSource(s.get());
        return false;
    }
    return true;
}

bool Server::arm(int fd, void* key, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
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

int Server::threadCount() {
    return live_.load();
}

void Server::spawnThread() {
    Lock lock(threadsMu_);
    for (uint64_t id : exited_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            it->second.join();  // it has left the pool; it only returns now
            threads_.erase(it);
        }
    }
    exited_.clear();
    if (joined_) {
        return;
    }
    if (live_.load() >= options_.maxThreads) {
        short_.store(true);
        return;
    }
    auto worker = std::make_shared<Worker>();
    const uint64_t id = nextThreadId_++;
    live_.fetch_add(1);
    workers_.push_back(worker);
    try {
        threads_.emplace(id, options_.startThread([this, worker] { poolThread(worker); }));
    } catch (const std::system_error& e) {
        live_.fetch_sub(1);
        workers_.pop_back();
        short_.store(true);
        if (!spawnFailureLogged_) {
            spawnFailureLogged_ = true;
            logLine("cannot start another socket thread (%s); serving with the %d there are",
                    e.what(), live_.load());
        }
        return;
    }
    spawnFailureLogged_ = false;
    short_.store(false);
}

void Server::spawnSpare() {
    {
        Lock lock(threadsMu_);
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (now - burstWindowStartMs_ >= options_.spareBurstWindowMs) {
            burstWindowStartMs_ = now;
            burstSpawned_ = 0;
        }
        if (burstSpawned_ >= options_.spareBurst) {
            spareWanted_.store(true);
            if (asleep_.load()) {
                asleep_.store(false);
                asleep_.notify_one();
            }
            return;
        }
        ++burstSpawned_;
    }
    spawnThread();
}

void Server::poolThread(std::shared_ptr<Worker> self) {
    for (;;) {
        epoll_event ev{};
        idle_.fetch_add(1);
        const int n = ::epoll_wait(epollFd_, &ev, 1, options_.spareIdleExitMs);
        const int stillIdle = idle_.fetch_sub(1) - 1;
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            logLine("epoll_wait: %s", std::strerror(errno));
            break;
        }
        if (n == 0) {
            if (stillIdle >= options_.minSpares) {
                break;  // the pool shrinks
            }
            continue;
        }
        if (ev.data.ptr == nullptr) {
            break;  // stop
        }
        if (stillIdle == 0) {
            spawnSpare();
        }
        if (auto src = findSource(ev.data.ptr)) {
            src->onEvent(*this, *self, ev.events);
        }
    }
    Lock lock(threadsMu_);
    workers_.erase(std::find(workers_.begin(), workers_.end(), self));
    for (auto& [id, t] : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
            exited_.push_back(id);
        }
    }
    live_.fetch_sub(1);
}

void Server::requestStarted(Worker&) {
    if (asleep_.load()) {
        asleep_.store(false);
        asleep_.notify_one();
    }
}

void Server::supervisor() {
    const int64_t handOffTicks = std::max(1, options_.handOffAfterMs / options_.tickMs);
    const int64_t workingTicks = std::max(1, options_.workingIntervalMs / options_.tickMs);
    const int64_t sleepAfterTicks = std::max(1, 100 / options_.tickMs);
    struct Action {
        std::shared_ptr<Connection> conn;
        bool handOff = false;
        bool working = false;  // send Working for `requestId` (0: the open)
        uint64_t requestId = 0;
    };
    std::vector<Action> actions;
    int64_t quietTicks = 0;
    while (!supervisorStop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.tickMs));
        const int64_t now = tick_.fetch_add(1) + 1;
        bool busy = false;
        {
            Lock lock(threadsMu_);
            for (auto& w : workers_) {
                Lock wl(w->mu);
                if (!w->running) {
                    continue;
                }
                busy = true;
                Action a;
                if (!w->handedOff && now - w->startTick >= handOffTicks) {
                    w->handedOff = true;
                    a.handOff = true;
                }
                if (now - w->lastWorking >= workingTicks) {
                    w->lastWorking = now;
                    a.working = true;
                    a.requestId = w->requestId;
                }
                if (a.handOff || a.working) {
                    a.conn = w->running;
                    actions.push_back(std::move(a));
                }
            }
        }
        for (Action& a : actions) {
            if (a.handOff) {
                a.conn->park();
                if (idle_.load() == 0) {
                    spawnThread();
                }
            }
            if (a.working) {
                a.conn->sendNotice(FrameKind::Working, a.requestId);
            }
        }
        actions.clear();
        if (spareWanted_.load()) {
            busy = true;
            if (idle_.load() > 0) {
                spareWanted_.store(false);
            } else if (spareWanted_.exchange(false)) {
                spawnSpare();
            }
        }
        quietTicks = busy ? 0 : quietTicks + 1;
        if (quietTicks < sleepAfterTicks) {
            continue;
        }
        // Nothing ran for a while: sleep until a request starts. A request that
        // started before `asleep_` was set is seen by the second look.
        // A stop that came before the store finds the flag set here; one after it
        // wakes the wait.
        asleep_.store(true);
        bool running = supervisorStop_.load() || spareWanted_.load();
        {
            Lock lock(threadsMu_);
            for (auto& w : workers_) {
                Lock wl(w->mu);
                running = running || w->running != nullptr;
            }
        }
        if (running) {
            asleep_.store(false);
        } else {
            asleep_.wait(true);
        }
        quietTicks = 0;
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
    {
        Lock lock(mu_);
        sources_.clear();
    }
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    supervisorStop_.store(true);
    asleep_.store(false);
    asleep_.notify_one();
    if (supervisor_.joinable()) {
        supervisor_.join();
    }
    std::map<uint64_t, std::thread> threads;
    {
        Lock lock(threadsMu_);
        joined_ = true;
        threads.swap(threads_);
    }
    for (auto& [id, t] : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace vexa::host
