// Client end of one open device handle: a connection to an interface socket of
// vexa-devhost. Any number of threads may have requests outstanding on one
// channel; replies are matched to requests by id.
//
// Reading the socket: there is no dedicated reader for synchronous requests. A
// thread waiting for its reply takes the reader role when it is free and reads
// frames until its own reply arrives, handing other threads' replies to them;
// other waiters sleep until their reply is handed over or the role is free. So
// a lone synchronous request costs one send and one receive, no thread hand-off.
// Overlapped requests complete while nobody waits for them, so the first one
// starts a pump thread that takes the reader role whenever overlapped requests
// are outstanding and no waiter holds it. A call whose owner waits for it itself
// (Call::setWaitedByOwner) needs no pump: its owner reads its reply, or anyone
// waiting for another reply meanwhile hands it over.
//
// A host that does not answer: the host sends a Working frame every few seconds
// for a request that runs in the driver, so a request of which nothing is heard
// for Options::answerTimeoutMs, or that runs longer than Options::requestLimitMs,
// ends with kStatusIoTimeout (its late reply is dropped). A request the host has
// accepted as pending (the notification wait) has no limit.
//
// A channel inherited by a child process through fork(): the child's first use
// opens the device again on a connection of its own, so parent and child each
// read only their own replies and the host counts two handles (each closed by its
// own process). When that open fails the channel fails every request of the child
// (kStatusDeviceNotConnected). The child notices the fork through a pthread_atfork
// handler, not by a system call per request.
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
#include "platform/ipc/block_codec.h"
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
    // Valid once done(): the request completed before the driver's dispatch
    // returned (an overlapped request that never was pending).
    bool synchronous() const { return synchronous_; }
    // An overlapped call whose owner waits for every request it starts (wait,
    // waitInterruptible): its completion is read by the waiting owner, without a
    // hand-off through the pump. Set before start().
    void setWaitedByOwner(bool waited) { waitedByOwner_ = waited; }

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
    KnownZeros outZeros_;  // where out_ holds zeros already
    bool overlapped_ = false;
    bool waitedByOwner_ = false;
    // An overlapped call the pump reads for.
    bool pumped() const { return overlapped_ && !waitedByOwner_; }
    // Guarded by the channel's mu_ while the call is outstanding.
    bool accepted_ = false;  // the host kept it pending
    int64_t sentAt_ = 0;     // steady-clock nanoseconds
    int64_t heardAt_ = 0;    // last frame about it (or sentAt_)
    uint32_t status_ = 0;
    uint32_t information_ = 0;
    bool synchronous_ = false;
    std::atomic<bool> done_{false};
};

struct OpenError {
    uint32_t status = kStatusNoSuchDevice;  // the driver's status when it refused the open
    int sysErrno = 0;                       // set when the socket could not be reached
    std::string message;
};

class Channel {
public:
    struct Options {
        // Nothing heard about a request for this long: the host does not answer.
        int answerTimeoutMs = 10000;
        // No request that is not pending in the driver runs longer than this: the
        // slowest command sequences (address recognition, about 120 s, then a
        // refresh of up to 128 slaves at up to 1 s each; a firmware line of about
        // 30 s may hold the device first) stay well below it.
        int requestLimitMs = 300000;
    };

    // Connects and waits for the host's open result. A refused open yields the
    // driver's status; a missing socket yields sysErrno (ENOENT, ECONNREFUSED...).
    static Result<std::unique_ptr<Channel>, OpenError> open(const std::string& socketPath);
    static Result<std::unique_ptr<Channel>, OpenError> open(const std::string& socketPath,
                                                            Options options);

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Synchronous request. Returns the completion status and the bytes transferred.
    // `in` and `out` may be the same buffer.
    uint32_t call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                  uint32_t* information);
    // The same for buffers that both hold zeros where `zeros` says: input bytes
    // there are not read, and output bytes the reply leaves zero there are not
    // written (so a large block with a small header costs its header).
    uint32_t call(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                  uint32_t* information, const KnownZeros& zeros);

    // Overlapped request: returns kStatusPending once the driver has taken it,
    // i.e. its dispatch has returned at the host (the host said Accepted) or it
    // has already completed; the call completes through Call::completion(), which
    // may have run before this returns (call->synchronous() then tells whether the
    // driver ever held it pending). So a request this thread sends afterwards on
    // any handle reaches the driver after this one. Any other value means it was
    // not started and its completion will not run. `in` is no longer needed on
    // return.
    uint32_t start(Call* call, uint32_t code, const void* in, uint32_t inLen, void* out,
                   uint32_t outLen);

    // Blocks until `call` (started on this channel) is done.
    void wait(Call* call);

    // Blocks until `call` (started on this channel) is done, or until interrupt()
    // was called since the last wait it ended. The waiting thread reads the socket
    // itself. True when the call is done.
    bool waitInterruptible(Call* call);
    // Ends the interruptible wait running now, or else the next one. Any thread.
    void interrupt();

    // Asks the host to cancel one outstanding request / every outstanding request
    // of this process on this channel. Completion still arrives as usual.
    void cancel(const Call* call);
    void cancelAll();

    // Closes this process's end. Outstanding requests are cancelled at the host
    // and complete here with kStatusCancelled. No other thread may be inside
    // call() or wait() on this channel.
    void close();

private:
    Channel(int fd, std::string socketPath, Options options);
    // Connects to `socketPath` and waits for the host's open result (the receive
    // uses `buf`, kMaxMessage bytes); the connected descriptor.
    static Result<int, OpenError> connectAndOpen(const std::string& socketPath,
                                                 const Options& options, uint8_t* buf);
    // Registers `c` as outstanding and sends its Control frame; false (with
    // *status set) when it was not sent.
    bool send(Call* c, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
              const KnownZeros& zeros, bool overlapped, uint32_t* status);
    bool sendFrame(const OutgoingFrame& frame);
    // Blocks until `c` is done or, as `until` says, the host accepted it or
    // interrupt() came (which this consumes). The waiter takes the reader role when
    // it is free. True when `c` is done.
    enum class Until { kDone, kAccepted, kDoneOrInterrupted };
    bool waitFor(Call* c, Until until);
    // Reads and dispatches one frame; holds the reader role meanwhile.
    void readOne();
    // Holding the reader role: reads one frame once the socket has one, or lets go
    // of the role when `wake` (the eventfd) is signalled first (consuming it), or
    // after `timeoutMs` (-1: none).
    void pollOne(int wake, int timeoutMs);
    // Ends calls of which nothing was heard for too long. mu_ held; returns them.
    void expireLocked(int64_t now, std::vector<Call*>* expired);
    // Completes what expireLocked returned with a time-out, then wakes waiters.
    // mu_ not held.
    void finishExpired(const std::vector<Call*>& expired);
    void failAll(uint32_t status);
    void finish(Call* c, uint32_t status, uint32_t information, bool synchronous);
    // Wakes waiters after finish(); takes mu_.
    void notifyFinished();
    void pumpLoop();
    // In a child that inherited the channel: forgets the parent's state and, with
    // `ownConnection`, opens the device again on a connection of its own.
    void adoptAfterFork(bool ownConnection);
    bool forked() const;

    int fd_;
    const std::string socketPath_;  // for a child's own connection after a fork
    const Options options_;
    int wakeFd_ = -1;  // eventfd that makes a polling reader let go of the role
    uint64_t forkGeneration_;
    std::atomic<uint64_t> nextId_{1};

    // Guards frame writes so that messages of different frames never interleave.
    // Taken alone (never while holding mu_).
    std::mutex writeMu_;
    // Guards the outstanding-call table and the reader role. Taken alone; no
    // call-out (Call::completion) runs while it is held.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, Call*> calls_;
    bool readerActive_ = false;
    bool broken_ = false;
    bool closing_ = false;
    int overlappedOutstanding_ = 0;  // outstanding calls the pump reads for (pumped())
    bool interrupted_ = false;       // interrupt() came; the next interruptible wait ends
    std::thread pump_;
    // The reader's buffers (only the reader role holder touches them).
    std::unique_ptr<uint8_t[]> rx_;
    std::unique_ptr<uint8_t[]> assembly_;
};

}  // namespace vexa::ipc
