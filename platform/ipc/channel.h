// Client end of one open device handle: a connection to an interface socket of
// vexa-devhost. Any number of threads may have requests outstanding on one
// channel; replies are matched to requests by id.
//
// Reading the socket: there is no dedicated reader for synchronous requests. A
// thread waiting for its reply takes the reader role when it is free and reads
// frames until its own reply arrives, handing other threads' replies to them;
// other waiters sleep until their reply is handed over or the role is free. So
// a lone synchronous request costs one write and one read, no thread hand-off.
// Overlapped requests complete while nobody waits for them, so the first one
// starts a pump thread that takes the reader role whenever overlapped requests
// are outstanding and no waiter holds it.
//
// A channel is shared with a child process by fork(): the child's requests are
// its own (the host attributes each message to the process that sent it).
// Requests of the parent are then not visible to the child and the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/base/result.h"
#include "platform/ipc/frame.h"

namespace vexa::ipc {

class Channel;

// One request, owned by its caller, alive and unmoved until done() is true.
// The output buffer given with it receives the reply's block in place.
class Call {
public:
    virtual ~Call() = default;
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Valid once done().
    uint32_t status() const { return status_; }
    uint32_t information() const { return information_; }
    uint64_t id() const { return id_; }

protected:
    // Overlapped requests: asked exactly once per started request, on the thread
    // that read its reply (a waiting caller or the pump) or on the thread closing
    // the channel, after status() and information() are set and just before done()
    // becomes true. The step it returns runs right after done() is true; since the
    // owner may free the call as soon as it sees done(), that step must not touch
    // the call (capture what it needs, such as the event to set). Neither may block
    // or call into the channel.
    virtual std::function<void()> completion() { return {}; }

private:
    friend class Channel;
    uint64_t id_ = 0;
    void* out_ = nullptr;
    uint32_t outCapacity_ = 0;
    bool overlapped_ = false;
    bool accepted_ = false;  // the host kept it pending; guarded by the channel's mu_
    uint32_t status_ = 0;
    uint32_t information_ = 0;
    std::atomic<bool> done_{false};
};

struct OpenError {
    uint32_t status = kStatusNoSuchDevice;  // the driver's status when it refused the open
    int sysErrno = 0;                       // set when the socket could not be reached
    std::string message;
};

class Channel {
public:
    // Connects and waits for the host's open result. A refused open yields the
    // driver's status; a missing socket yields sysErrno (ENOENT, ECONNREFUSED...).
    static Result<std::unique_ptr<Channel>, OpenError> open(const std::string& socketPath);

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Synchronous request. Returns the completion status and the bytes transferred.
    // `in` and `out` may be the same buffer.
    uint32_t call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                  uint32_t* information);

    // Overlapped request: returns kStatusPending once the driver has taken it,
    // i.e. its dispatch has returned at the host (the host said Accepted) or it
    // has already completed; the call completes through Call::completion(), which
    // may have run before this returns. So a request this thread sends afterwards
    // on any handle reaches the driver after this one. Any other value means it
    // was not started and its completion will not run. `in` is no longer needed on
    // return.
    uint32_t start(Call* call, uint32_t code, const void* in, uint32_t inLen, void* out,
                   uint32_t outLen);

    // Blocks until `call` (started on this channel) is done.
    void wait(Call* call);

    // Asks the host to cancel one outstanding request / every outstanding request
    // of this process on this channel. Completion still arrives as usual.
    void cancel(const Call* call);
    void cancelAll();

    // Closes this process's end. Outstanding requests are cancelled at the host
    // and complete here with kStatusCancelled. No other thread may be inside
    // call() or wait() on this channel.
    void close();

private:
    explicit Channel(int fd);
    void registerCall(Call* c, void* out, uint32_t outLen, bool overlapped);
    bool sendFrame(const FrameHeader& h, const void* payload, uint32_t payloadLength);
    // Blocks until `c` is done or, with `untilAccepted`, the host accepted it.
    void waitFor(Call* c, bool untilAccepted);
    // Reads and dispatches one frame; holds the reader role meanwhile.
    void readOne();
    void failAll(uint32_t status);
    void finish(Call* c, uint32_t status, uint32_t information);
    // Wakes waiters after finish(); takes mu_.
    void notifyFinished();
    void pumpLoop();
    void adoptAfterFork();

    int fd_;
    int wakeFd_ = -1;  // eventfd that makes the pump let go of the reader role
    pid_t ownerPid_;
    std::atomic<uint64_t> nextId_{1};

    // Guards frame writes so that frames from different threads never interleave.
    // Taken alone (never while holding mu_).
    std::mutex writeMu_;
    // Guards the outstanding-call table and the reader role. Taken alone; no
    // call-out (Call::completed) runs while it is held.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, Call*> calls_;
    bool readerActive_ = false;
    bool broken_ = false;
    bool closing_ = false;
    int overlappedOutstanding_ = 0;
    std::thread pump_;
};

}  // namespace vexa::ipc
