#include "platform/ipc/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vexa::ipc {
namespace {

// A stack-resident record for synchronous requests.
class SyncCall final : public Call {};

}  // namespace

Result<std::unique_ptr<Channel>, OpenError> Channel::open(const std::string& socketPath) {
    OpenError err;
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof addr.sun_path) {
        err.sysErrno = ENAMETOOLONG;
        err.message = "socket path too long";
        return Err{err};
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    uint8_t start[kMinFrameSize];
    FrameHeader h;
    if (readFrameStart(fd, start, nullptr) != ReadOutcome::Ok) {
        err.sysErrno = errno != 0 ? errno : ECONNRESET;
        err.message = "host closed the handle before answering the open";
        ::close(fd);
        return Err{err};
    }
    std::memcpy(&h, start, sizeof h);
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
    return std::unique_ptr<Channel>(new Channel(fd));
}

Channel::Channel(int fd) : fd_(fd), ownerPid_(::getpid()) {}

Channel::~Channel() {
    close();
}

void Channel::adoptAfterFork() {
    // Runs in a child that inherited the channel: the parent's calls, its reader
    // and its pump do not exist in this process.
    std::lock_guard lock(mu_);
    if (ownerPid_ == ::getpid()) {
        return;
    }
    ownerPid_ = ::getpid();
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
}

bool Channel::sendFrame(const FrameHeader& h, const void* payload, uint32_t payloadLength) {
    (void)payloadLength;  // carried in h
    std::lock_guard lock(writeMu_);
    return writeFrame(fd_, h, payload);
}

void Channel::registerCall(Call* c, void* out, uint32_t outLen, bool overlapped) {
    c->id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
    c->out_ = out;
    c->outCapacity_ = outLen;
    c->overlapped_ = overlapped;
    c->accepted_ = false;
    c->status_ = kStatusPending;
    c->information_ = 0;
    c->done_.store(false, std::memory_order_relaxed);
}

uint32_t Channel::call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* information) {
    *information = 0;
    if (inLen > kMaxBlockSize || outLen > kMaxBlockSize) {
        return kStatusInvalidParameter;
    }
    if (ownerPid_ != ::getpid()) {
        adoptAfterFork();
    }
    SyncCall c;
    registerCall(&c, out, outLen, false);
    {
        std::lock_guard lock(mu_);
        if (broken_ || closing_ || fd_ < 0) {
            return kStatusDeviceNotConnected;
        }
        calls_.emplace(c.id_, &c);
    }
    FrameHeader h;
    h.kind = static_cast<uint16_t>(FrameKind::Control);
    h.requestId = c.id_;
    h.controlCode = code;
    h.inputLength = inLen;
    h.outputLength = outLen;
    h.payloadLength = inLen;
    if (!sendFrame(h, in, inLen)) {
        std::lock_guard lock(mu_);
        if (calls_.erase(c.id_) != 0) {
            return kStatusDeviceNotConnected;
        }
        // The transport failed and a reader already completed the call.
    }
    waitFor(&c, false);
    *information = c.information_;
    return c.status_;
}

uint32_t Channel::start(Call* c, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outLen) {
    if (inLen > kMaxBlockSize || outLen > kMaxBlockSize) {
        return kStatusInvalidParameter;
    }
    if (ownerPid_ != ::getpid()) {
        adoptAfterFork();
    }
    registerCall(c, out, outLen, true);
    {
        std::lock_guard lock(mu_);
        if (broken_ || closing_ || fd_ < 0) {
            return kStatusDeviceNotConnected;
        }
        if (!pump_.joinable()) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) {
                return kStatusInsufficientResources;
            }
            pump_ = std::thread([this] { pumpLoop(); });
        }
        calls_.emplace(c->id_, c);
        ++overlappedOutstanding_;
    }
    cv_.notify_all();
    FrameHeader h;
    h.kind = static_cast<uint16_t>(FrameKind::Control);
    h.requestId = c->id_;
    h.controlCode = code;
    h.inputLength = inLen;
    h.outputLength = outLen;
    h.payloadLength = inLen;
    if (!sendFrame(h, in, inLen)) {
        std::lock_guard lock(mu_);
        if (calls_.erase(c->id_) != 0) {
            --overlappedOutstanding_;
            return kStatusDeviceNotConnected;
        }
        // Already completed by a reader that saw the transport fail.
    }
    // Reporting pending only once the driver holds the request keeps the order
    // of this thread's requests: the host dispatches a handle's frames on several
    // workers, so a later frame could otherwise overtake this one.
    waitFor(c, true);
    return kStatusPending;
}

void Channel::wait(Call* c) {
    if (ownerPid_ != ::getpid()) {
        adoptAfterFork();
    }
    waitFor(c, false);
}

void Channel::waitFor(Call* c, bool untilAccepted) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (c->done() || (untilAccepted && c->accepted_)) {
            return;
        }
        // Out of the table but not done: a reader has its reply (or the channel
        // failed) and finishes it next, then wakes us. Reading now would wait for
        // a frame that never comes.
        const bool awaitingReply = calls_.count(c->id_) != 0;
        if (awaitingReply && !readerActive_ && !broken_ && fd_ >= 0) {
            readerActive_ = true;
            lock.unlock();
            readOne();
            lock.lock();
            continue;
        }
        cv_.wait(lock);
    }
}

void Channel::finish(Call* c, uint32_t status, uint32_t information) {
    c->status_ = status;
    c->information_ = information;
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
    uint8_t start[kMinFrameSize];
    FrameHeader h;
    bool ok = readFrameStart(fd_, start, nullptr) == ReadOutcome::Ok;
    if (ok) {
        std::memcpy(&h, start, sizeof h);
        const auto kind = static_cast<FrameKind>(h.kind);
        ok = checkHostFrame(h).empty() && (kind == FrameKind::Reply || kind == FrameKind::Accepted);
    }
    if (ok && static_cast<FrameKind>(h.kind) == FrameKind::Accepted) {
        {
            std::lock_guard lock(mu_);
            // An unknown id has completed already (its Reply came first).
            if (auto it = calls_.find(h.requestId); it != calls_.end()) {
                it->second->accepted_ = true;
            }
            readerActive_ = false;
        }
        cv_.notify_all();
        return;
    }
    Call* target = nullptr;
    if (ok) {
        std::lock_guard lock(mu_);
        auto it = calls_.find(h.requestId);
        if (it != calls_.end()) {
            target = it->second;
        }
    }
    if (ok) {
        uint32_t inlined = h.payloadLength < kInlinePayload ? h.payloadLength : kInlinePayload;
        uint32_t rest = h.payloadLength - inlined;
        if (target != nullptr && h.payloadLength <= target->outCapacity_) {
            uint8_t* out = static_cast<uint8_t*>(target->out_);
            if (inlined != 0) {
                std::memcpy(out, start + sizeof h, inlined);
            }
            ok = rest == 0 || readExact(fd_, out + inlined, rest);
        } else {
            // Unknown id (abandoned by this process) or a block larger than the
            // caller offered: the payload is not delivered.
            ok = rest == 0 || discardExact(fd_, rest);
            if (target != nullptr) {
                h.status = kStatusInvalidParameter;
                h.information = 0;
            }
        }
    }
    if (!ok) {
        failAll(kStatusDeviceNotConnected);
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (target != nullptr) {
            calls_.erase(h.requestId);
            if (target->overlapped_) {
                --overlappedOutstanding_;
            }
        }
        readerActive_ = false;
    }
    if (target != nullptr) {
        // A caller may return as soon as done_ is set; finish() touches nothing of
        // the call after that store.
        finish(target, h.status, h.information);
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
        finish(c, status, 0);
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
        int wake = wakeFd_;
        lock.unlock();
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            (fds[1].revents & POLLIN) == 0) {
            readOne();
            lock.lock();
            continue;
        }
        lock.lock();
        readerActive_ = false;
        cv_.notify_all();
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
    (void)sendFrame(h, nullptr, 0);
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
        if (!sendFrame(h, nullptr, 0)) {
            return;
        }
    }
}

void Channel::close() {
    if (ownerPid_ != ::getpid()) {
        adoptAfterFork();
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
    {
        std::lock_guard lock(mu_);
        for (auto& [id, c] : calls_) {
            victims.push_back(c);
        }
        calls_.clear();
        overlappedOutstanding_ = 0;
    }
    for (Call* c : victims) {
        FrameHeader h;
        h.kind = static_cast<uint16_t>(FrameKind::Cancel);
        h.requestId = c->id_;
        if (!broken_ && !sendFrame(h, nullptr, 0)) {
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
        finish(c, kStatusCancelled, 0);
    }
}

}  // namespace vexa::ipc
