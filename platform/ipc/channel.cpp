#include "platform/ipc/channel.h"
#include "platform/base/fault_injection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/ipc/block_codec.h"

namespace vexa::ipc {
namespace {

// A stack-resident record for synchronous requests.
class SyncCall final : public Call {};

// How often a reader blocked in a receive, or a waiter asleep, looks at the
// time-outs of the outstanding requests.
constexpr int kTickMs = 1000;

// Bumped in every child a fork makes; a channel made before the fork sees a
// different value.
std::atomic<uint64_t> forkGeneration{0};

void registerForkHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)pthread_atfork(nullptr, nullptr,
                             [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setTimeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<std::unique_ptr<Channel>, OpenError> Channel::open(const std::string& socketPath) {
    return open(socketPath, Options{});
}

Result<std::unique_ptr<Channel>, OpenError> Channel::open(const std::string& socketPath,
                                                          Options options) {
    registerForkHandler();
    // Only the bytes a receive wrote are read: no clearing of 64 KiB per open.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxMessage]);
    auto fd = connectAndOpen(socketPath, options, buf.get());
    if (!fd) {
        return Err{fd.error()};
    }
    std::unique_ptr<Channel> channel(new Channel(*fd, socketPath, options));
    channel->rx_ = std::move(buf);
    return channel;
}

Result<int, OpenError> Channel::connectAndOpen(const std::string& socketPath,
                                               const Options& options, uint8_t* buf) {
    OpenError err;
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof addr.sun_path) {
        err.sysErrno = ENAMETOOLONG;
        err.message = "socket path too long";
        return Err{err};
    }
    int fd = fault::injected(fault::Site::Socket)
                 ? (errno = EMFILE, -1)
                 : ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err.sysErrno = errno;
        err.message = std::string("socket: ") + std::strerror(errno);
        return Err{err};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        err.sysErrno = errno;
        err.message = "connect " + socketPath + ": " + std::strerror(errno);
        ::close(fd);
        return Err{err};
    }
    // The open waits for the driver's create at most as long as any answer.
    setTimeout(fd, SO_RCVTIMEO, options.answerTimeoutMs);
    setTimeout(fd, SO_SNDTIMEO, options.answerTimeoutMs);
    // Working frames (request id 0) say the driver is still at the open: each
    // restarts the wait, so a busy board is waited for, never taken for absent.
    Message m = receiveMessage(fd, buf, false);
    FrameHeader h;
    while (m.size == static_cast<ssize_t>(sizeof h)) {
        std::memcpy(&h, buf, sizeof h);
        if (!checkHostFrame(h).empty() || static_cast<FrameKind>(h.kind) != FrameKind::Working ||
            h.requestId != 0) {
            break;
        }
        m = receiveMessage(fd, buf, false);
    }
    if (m.size < static_cast<ssize_t>(sizeof h)) {
        const bool timedOut = m.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        err.sysErrno = timedOut ? ETIMEDOUT : (m.size < 0 && errno != 0 ? errno : ECONNRESET);
        err.message = timedOut ? "the host did not answer the open"
                               : "host closed the handle before answering the open";
        ::close(fd);
        return Err{err};
    }
    std::memcpy(&h, buf, sizeof h);
    if (!checkHostFrame(h).empty() || static_cast<FrameKind>(h.kind) != FrameKind::Open) {
        err.sysErrno = EPROTO;
        err.message = "host answered the open with an unexpected frame";
        ::close(fd);
        return Err{err};
    }
    if (h.status != kStatusSuccess) {
        err.status = h.status;
        err.message = "driver refused the open";
        ::close(fd);
        return Err{err};
    }
    setTimeout(fd, SO_RCVTIMEO, kTickMs);
    return fd;
}

Channel::Channel(int fd, std::string socketPath, Options options)
    : fd_(fd),
      socketPath_(std::move(socketPath)),
      options_(options),
      forkGeneration_(forkGeneration.load(std::memory_order_relaxed)) {}

Channel::~Channel() {
    close();
}

bool Channel::forked() const {
    return forkGeneration_ != forkGeneration.load(std::memory_order_relaxed);
}

void Channel::adoptAfterFork(bool ownConnection) {
    // Runs in a child that inherited the channel: the parent's calls, its reader
    // and its pump do not exist in this process, and the socket stays the parent's:
    // the child opens the device again on a connection of its own (the host keeps
    // the parent's handle open), or, when that open fails, the channel is broken
    // for the child.
    std::lock_guard lock(mu_);
    const uint64_t now = forkGeneration.load(std::memory_order_relaxed);
    if (forkGeneration_ == now) {
        return;
    }
    forkGeneration_ = now;
    calls_.clear();
    readerActive_ = false;
    overlappedOutstanding_ = 0;
    if (pump_.joinable()) {
        pump_.detach();  // the thread object names a thread of the parent only
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (fd_ < 0 || closing_) {
        return;
    }
    const int inherited = fd_;
    fd_ = -1;
    if (ownConnection) {
        auto own = connectAndOpen(socketPath_, options_, rx_.get());
        if (own) {
            fd_ = *own;
        } else {
            broken_ = true;
        }
    }
    ::close(inherited);  // the parent's descriptor of it stays open
}

bool Channel::sendFrame(const OutgoingFrame& frame) {
    std::lock_guard lock(writeMu_);
    size_t next = 0;
    if (sendMessages(fd_, frame, &next, false)) {
        return true;
    }
    if (next != 0) {
        // Part of a frame went out: the stream of frames cannot go on.
        ::shutdown(fd_, SHUT_RDWR);
    }
    return false;
}

bool Channel::send(Call* c, uint32_t code, const void* in, uint32_t inLen, void* out,
                   uint32_t outLen, const KnownZeros& zeros, bool overlapped, uint32_t* status) {
    if (inLen > kMaxBlockSize || outLen > kMaxBlockSize) {
        *status = kStatusInvalidParameter;
        return false;
    }
    if (forked()) {
        adoptAfterFork(true);
    }
    c->id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
    c->out_ = out;
    c->outCapacity_ = outLen;
    c->outZeros_ = zeros;
    c->overlapped_ = overlapped;
    c->accepted_ = false;
    c->sentAt_ = c->heardAt_ = nowNs();
    c->status_ = kStatusPending;
    c->information_ = 0;
    c->synchronous_ = false;
    c->done_.store(false, std::memory_order_relaxed);
    {
        std::lock_guard lock(mu_);
        if (broken_ || closing_ || fd_ < 0) {
            *status = kStatusDeviceNotConnected;
            return false;
        }
        if (overlapped && wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) {
                *status = kStatusInsufficientResources;
                return false;
            }
        }
        if (c->pumped() && !pump_.joinable()) {
            pump_ = std::thread([this] { pumpLoop(); });
        }
        calls_.emplace(c->id_, c);
        if (c->pumped()) {
            ++overlappedOutstanding_;
        }
    }
    if (c->pumped()) {
        cv_.notify_all();
    }
    FrameHeader h;
    h.kind = static_cast<uint16_t>(FrameKind::Control);
    h.requestId = c->id_;
    h.controlCode = code;
    h.inputLength = inLen;
    h.outputLength = outLen;
    if (!sendFrame(OutgoingFrame(h, in, inLen, zeros))) {
        std::lock_guard lock(mu_);
        if (calls_.erase(c->id_) != 0) {
            if (c->pumped()) {
                --overlappedOutstanding_;
            }
            *status = kStatusDeviceNotConnected;
            return false;
        }
        // The transport failed and a reader already completed the call.
    }
    return true;
}

uint32_t Channel::call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* information) {
    return call(code, in, inLen, out, outLen, information, KnownZeros{});
}

uint32_t Channel::call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* information, const KnownZeros& zeros) {
    *information = 0;
    SyncCall c;
    uint32_t status = 0;
    if (!send(&c, code, in, inLen, out, outLen, zeros, false, &status)) {
        return status;
    }
    waitFor(&c, Until::kDone);
    *information = c.information_;
    return c.status_;
}

uint32_t Channel::start(Call* c, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outLen) {
    uint32_t status = 0;
    if (!send(c, code, in, inLen, out, outLen, KnownZeros{}, true, &status)) {
        return status;
    }
    // Reporting pending only once the driver holds the request keeps the order
    // of this thread's requests across handles.
    waitFor(c, Until::kAccepted);
    return kStatusPending;
}

void Channel::wait(Call* c) {
    if (forked()) {
        adoptAfterFork(true);
    }
    waitFor(c, Until::kDone);
}

bool Channel::waitInterruptible(Call* c) {
    if (forked()) {
        adoptAfterFork(true);
    }
    return waitFor(c, Until::kDoneOrInterrupted);
}

void Channel::interrupt() {
    int wake;
    {
        std::lock_guard lock(mu_);
        interrupted_ = true;
        wake = wakeFd_;
    }
    cv_.notify_all();
    if (wake >= 0) {
        // A reader polling lets go of the role; a waiter then sees interrupted_.
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
}

void Channel::pollOne(int wake, int timeoutMs) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(fds, wake >= 0 ? 2 : 1, timeoutMs);
    const bool woken = rc > 0 && wake >= 0 && (fds[1].revents & POLLIN) != 0;
    if (rc > 0 && !woken && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readOne();
        return;
    }
    if (woken) {
        uint64_t count;
        (void)!::read(wake, &count, sizeof count);
    }
    {
        std::lock_guard lock(mu_);
        readerActive_ = false;
    }
    cv_.notify_all();
}

void Channel::expireLocked(int64_t now, std::vector<Call*>* expired) {
    const int64_t silence = int64_t{options_.answerTimeoutMs} * 1'000'000;
    const int64_t limit = int64_t{options_.requestLimitMs} * 1'000'000;
    for (auto it = calls_.begin(); it != calls_.end();) {
        Call* c = it->second;
        if (!c->accepted_ && (now - c->heardAt_ > silence || now - c->sentAt_ > limit)) {
            if (c->pumped()) {
                --overlappedOutstanding_;
            }
            expired->push_back(c);
            it = calls_.erase(it);
        } else {
            ++it;
        }
    }
}

void Channel::finishExpired(const std::vector<Call*>& expired) {
    for (Call* e : expired) {
        finish(e, kStatusIoTimeout, 0, false);
    }
    notifyFinished();
}

bool Channel::waitFor(Call* c, Until until) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (c->done()) {
            return true;
        }
        if (until == Until::kAccepted && c->accepted_) {
            return false;
        }
        if (until == Until::kDoneOrInterrupted && interrupted_) {
            interrupted_ = false;
            return false;
        }
        // Out of the table but not done: a reader has its reply (or the channel
        // failed) and finishes it next, then wakes us. Reading now would wait for
        // a frame that never comes.
        const bool awaitingReply = calls_.count(c->id_) != 0;
        if (awaitingReply && !readerActive_ && !broken_ && fd_ >= 0) {
            readerActive_ = true;
            const int wake = wakeFd_;
            lock.unlock();
            if (until == Until::kDoneOrInterrupted) {
                pollOne(wake, kTickMs);  // so that interrupt() can end its read
            } else {
                readOne();
            }
            lock.lock();
            continue;
        }
        if (!awaitingReply) {
            cv_.wait(lock);
            continue;
        }
        if (cv_.wait_for(lock, std::chrono::milliseconds(kTickMs)) == std::cv_status::no_timeout) {
            continue;
        }
        std::vector<Call*> expired;
        expireLocked(nowNs(), &expired);
        if (!expired.empty()) {
            lock.unlock();
            finishExpired(expired);
            lock.lock();
        }
    }
}

void Channel::finish(Call* c, uint32_t status, uint32_t information, bool synchronous) {
    c->status_ = status;
    c->information_ = information;
    c->synchronous_ = synchronous;
    std::function<void()> after;
    if (c->overlapped_) {
        after = c->completion();
    }
    // From here on the owner may free the call.
    c->done_.store(true, std::memory_order_release);
    if (after) {
        after();
    }
}

void Channel::readOne() {
    // Reader role held: no other thread reads fd_ until it is released below.
    FrameHeader h;
    Message m = receiveMessage(fd_, rx_.get(), false);
    if (m.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing for a while: look at the time-outs and let go of the role.
        std::vector<Call*> expired;
        {
            std::lock_guard lock(mu_);
            readerActive_ = false;
            expireLocked(nowNs(), &expired);
        }
        finishExpired(expired);
        return;
    }
    bool ok = m.size >= static_cast<ssize_t>(sizeof h) && !m.truncated;
    if (ok) {
        std::memcpy(&h, rx_.get(), sizeof h);
        ok = checkHostFrame(h).empty() && static_cast<FrameKind>(h.kind) != FrameKind::Open &&
             static_cast<size_t>(m.size) - sizeof h <= h.payloadLength;
    }
    if (!ok) {
        failAll(kStatusDeviceNotConnected);
        return;
    }
    const auto kind = static_cast<FrameKind>(h.kind);
    if (kind == FrameKind::Accepted || kind == FrameKind::Working) {
        {
            std::lock_guard lock(mu_);
            // An unknown id has completed already (its Reply came first).
            if (auto it = calls_.find(h.requestId); it != calls_.end()) {
                if (kind == FrameKind::Accepted) {
                    it->second->accepted_ = true;
                } else {
                    it->second->heardAt_ = nowNs();
                }
            }
            readerActive_ = false;
        }
        cv_.notify_all();
        return;
    }
    // A Reply: claim its call, so that no time-out ends it while its block is
    // written into the caller's buffer.
    Call* target = nullptr;
    {
        std::lock_guard lock(mu_);
        auto it = calls_.find(h.requestId);
        if (it != calls_.end()) {
            target = it->second;
            calls_.erase(it);
            if (target->pumped()) {
                --overlappedOutstanding_;
            }
        }
    }
    // The encoded block: in this message, or continued in the next ones.
    const uint8_t* encoded = rx_.get() + sizeof h;
    size_t have = static_cast<size_t>(m.size) - sizeof h;
    if (have < h.payloadLength) {
        if (!assembly_) {
            assembly_.reset(new uint8_t[maxEncodedSize(kMaxBlockSize)]);
        }
        std::memcpy(assembly_.get(), encoded, have);
        while (ok && have < h.payloadLength) {
            Message more = receiveMessage(fd_, rx_.get(), false);
            ok = more.size > 0 && !more.truncated &&
                 static_cast<size_t>(more.size) <= h.payloadLength - have;
            if (ok) {
                std::memcpy(assembly_.get() + have, rx_.get(), static_cast<size_t>(more.size));
                have += static_cast<size_t>(more.size);
            }
        }
        encoded = assembly_.get();
    }
    uint32_t status = h.status;
    uint32_t information = h.information;
    if (ok && target != nullptr) {
        if (h.information <= target->outCapacity_) {
            ok = decodeBlock(encoded, h.payloadLength, static_cast<uint8_t*>(target->out_),
                             h.information, target->outZeros_);
        } else {
            // A block larger than the caller offered is not delivered.
            status = kStatusInvalidParameter;
            information = 0;
        }
    }
    if (!ok) {
        if (target != nullptr) {
            finish(target, kStatusDeviceNotConnected, 0, false);
        }
        failAll(kStatusDeviceNotConnected);
        return;
    }
    {
        std::lock_guard lock(mu_);
        readerActive_ = false;
    }
    if (target != nullptr) {
        // A caller may return as soon as done_ is set; finish() touches nothing of
        // the call after that store.
        finish(target, status, information, (h.flags & kFlagSynchronous) != 0);
    }
    notifyFinished();
}

void Channel::notifyFinished() {
    // Taking mu_ orders the done_ stores before the wake-up: a waiter is either
    // before its check (and sees done_) or asleep (and is woken).
    std::lock_guard lock(mu_);
    cv_.notify_all();
}

void Channel::failAll(uint32_t status) {
    std::vector<Call*> victims;
    {
        std::lock_guard lock(mu_);
        broken_ = true;
        readerActive_ = false;
        for (auto& [id, c] : calls_) {
            victims.push_back(c);
        }
        calls_.clear();
        overlappedOutstanding_ = 0;
    }
    for (Call* c : victims) {
        finish(c, status, 0, false);
    }
    notifyFinished();
}

void Channel::pumpLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] {
            return closing_ || broken_ || (overlappedOutstanding_ > 0 && !readerActive_);
        });
        if (closing_ || broken_) {
            return;
        }
        readerActive_ = true;
        const int wake = wakeFd_;
        lock.unlock();
        pollOne(wake, -1);  // woken by an interrupt, or by the close
        lock.lock();
    }
}

void Channel::cancel(const Call* c) {
    FrameHeader h;
    h.kind = static_cast<uint16_t>(FrameKind::Cancel);
    h.requestId = c->id_;
    {
        std::lock_guard lock(mu_);
        if (broken_ || fd_ < 0 || calls_.count(c->id_) == 0) {
            return;
        }
    }
    (void)sendFrame(OutgoingFrame(h, nullptr, 0));
}

void Channel::cancelAll() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(mu_);
        if (broken_ || fd_ < 0) {
            return;
        }
        for (auto& [id, c] : calls_) {
            ids.push_back(id);
        }
    }
    for (uint64_t id : ids) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Cancel);
        h.requestId = id;
        if (!sendFrame(OutgoingFrame(h, nullptr, 0))) {
            return;
        }
    }
}

void Channel::close() {
    if (forked()) {
        adoptAfterFork(false);  // nothing of the child's to close but the descriptor
    }
    {
        std::lock_guard lock(mu_);
        if (fd_ < 0) {
            return;
        }
        closing_ = true;
    }
    cv_.notify_all();
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (pump_.joinable()) {
        pump_.join();
    }
    // The socket may still be shared with another process, which keeps the
    // handle open at the host: cancel what this process left outstanding.
    std::vector<Call*> victims;
    bool broken = false;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, c] : calls_) {
            victims.push_back(c);
        }
        calls_.clear();
        overlappedOutstanding_ = 0;
        broken = broken_;
    }
    for (Call* c : victims) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Cancel);
        h.requestId = c->id_;
        if (broken || !sendFrame(OutgoingFrame(h, nullptr, 0))) {
            break;
        }
    }
    {
        std::lock_guard lock(mu_);
        ::close(fd_);
        fd_ = -1;
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
    }
    for (Call* c : victims) {
        finish(c, kStatusCancelled, 0, false);
    }
}

}  // namespace vexa::ipc
