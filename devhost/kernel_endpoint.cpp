#include "devhost/kernel_endpoint.h"

#include <algorithm>
#include <thread>

#include "devhost/log.h"
#include "platform/ipc/frame.h"
#include "platform/kernel/event.h"

namespace vexa::host {

using kernel::MajorFunction;
using kernel::Request;
using kernel::Status;

kernel::Status sendAndWait(kernel::DeviceObject* device, kernel::Request& request) {
    auto done = std::make_shared<kernel::Event>();
    request.setCompletionNotification([done](Request&) { done->set(); });
    kernel::callDriver(device, request);
    done->wait();
    return request.status();
}

namespace {

bool isError(Status s) {
    return (static_cast<uint32_t>(kernel::toCode(s)) >> 30) == 3;
}

// Where the first `information` bytes of a finished request's buffer are zero, as
// far as its driver declared what it wrote (none known otherwise).
ipc::KnownZeros knownZeros(const Request& r, uint32_t information) {
    kernel::ByteRanges written;
    if (!r.writtenRanges(&written)) {
        return {};
    }
    auto* first = written.ranges;
    auto* last = written.ranges + written.count;
    std::sort(first, last, [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // The gaps between the written ranges, in order.
    ipc::KnownZeros zeros;
    size_t at = 0;
    for (auto* range = first; range != last; ++range) {
        if (range->offset > at) {
            (void)zeros.add(at, std::min<size_t>(range->offset, information));
        }
        at = std::max(at, range->offset + range->length);
    }
    if (at < information) {
        (void)zeros.add(at, information);
    }
    return zeros;
}

}  // namespace

// One open handle. Lives while its connection, a request in flight or a
// pending close refers to it.
class KernelHandle final : public DeviceHandle, public std::enable_shared_from_this<KernelHandle> {
    // A control request of this handle. Freed only after its completion
    // notification has returned, never from inside it.
    struct Entry {
        std::unique_ptr<Request> request;
        std::atomic<bool> notified{false};
    };

public:
    KernelHandle(kernel::DeviceObject* top, uint64_t fileId, std::shared_ptr<ReplySink> sink,
                 WorkQueue& system, std::shared_ptr<std::atomic<int>> openHandles, int32_t pid)
        : top_(top),
          sink_(std::move(sink)),
          system_(system),
          openHandles_(std::move(openHandles)),
          lastPid_(static_cast<uint32_t>(pid)) {
        file_.id = fileId;
    }

    ~KernelHandle() override = default;

    Status create() {
        auto req = Request::create(MajorFunction::Create);
        req->setFileObject(&file_);
        req->setRequestorProcessId(lastPid());
        Status s = sendAndWait(top_, *req);
        if (kernel::isSuccess(s)) {
            openHandles_->fetch_add(1);
        }
        return s;
    }

    bool control(uint64_t id, int32_t pid, uint32_t code, const InputBlock& input,
                 uint32_t outputLength) override {
        auto entry = std::make_shared<Entry>();
        // The block is decoded straight into the request's system buffer.
        entry->request = Request::deviceControl(
            code, input.length, outputLength, [&input](uint8_t* in, kernel::ByteRanges& set) {
                input.copyOntoZeros(
                    in, [&set](size_t offset, size_t bytes) { set.add(offset, bytes); });
            });
        if (!entry->request) {
            // No memory for its buffer: the client hears so, the handle goes on.
            if (auto sink = currentSink()) {
                sink->reply(id, ipc::kStatusInsufficientResources, nullptr, 0, true);
            }
            return false;
        }
        Request& req = *entry->request;
        req.setRequestorProcessId(static_cast<uint32_t>(pid));
        req.setFileObject(&file_);
        Entry* raw = entry.get();
        // The notification holds the handle: a request in flight keeps it alive.
        req.setCompletionNotification(
            [self = shared_from_this(), id, outputLength, raw](Request& r) {
                self->finished(id, outputLength, r, raw);
                raw->notified.store(true, std::memory_order_release);
            });
        bool accepted = false;
        bool gone = false;
        bool cancelledEarly = false;
        {
            Lock lock(mu_);
            sweepLocked();
            lastPid_ = static_cast<uint32_t>(pid);
            gone = gone_;
            accepted = !closing_ && !gone_ && pending_.emplace(id, entry).second;
            auto early = std::find(earlyCancels_.begin(), earlyCancels_.end(), id);
            if (accepted && early != earlyCancels_.end()) {
                earlyCancels_.erase(early);
                cancelledEarly = true;
            }
        }
        if (!accepted) {
            // A request id already in flight on this handle (the client broke
            // the protocol: its request is refused, the earlier one goes on), or
            // a device that has gone away.
            const uint32_t refusal =
                gone ? ipc::kStatusDeviceNotConnected
                     : static_cast<uint32_t>(kernel::toCode(Status::InvalidParameter));
            if (auto sink = currentSink()) {
                sink->reply(id, refusal, nullptr, 0, true);
            }
            return false;
        }
        if (cancelledEarly) {
            // Its Cancel frame overtook it on another worker: the driver sees
            // the request as cancelled from the start.
            kernel::cancelRequest(req);
        }
        // `entry` keeps the request alive here even if it completes meanwhile.
        // A completion on this thread before callDriver returns is synchronous.
        const Entry* outer = inlineEntry;
        inlineEntry = raw;
        const bool pending = kernel::callDriver(top_, req) == Status::Pending;
        inlineEntry = outer;
        return pending;
    }

    void cancel(uint64_t id) override {
        std::shared_ptr<Entry> entry;
        {
            Lock lock(mu_);
            auto it = pending_.find(id);
            if (it == pending_.end()) {
                // Either finished already or not yet registered by the worker
                // that read its Control frame; remember it for the latter.
                if (earlyCancels_.size() >= kEarlyCancelLimit) {
                    earlyCancels_.erase(earlyCancels_.begin());
                }
                earlyCancels_.push_back(id);
                return;
            }
            entry = it->second;
        }
        kernel::cancelRequest(*entry->request);
    }

    // The device went away: pending requests are cancelled (their replies go
    // out) and later requests fail with DeviceNotConnected.
    void deviceGone() {
        std::vector<std::shared_ptr<Entry>> victims;
        {
            Lock lock(mu_);
            gone_ = true;
            for (auto& [id, e] : pending_) {
                victims.push_back(e);
            }
        }
        for (auto& e : victims) {
            kernel::cancelRequest(*e->request);
        }
    }

    void closeHandle() override {
        std::vector<std::shared_ptr<Entry>> victims;
        {
            Lock lock(mu_);
            closing_ = true;
            for (auto& [id, e] : pending_) {
                victims.push_back(e);
            }
        }
        for (auto& e : victims) {
            kernel::cancelRequest(*e->request);
        }
        victims.clear();
        auto cleanup = Request::create(MajorFunction::Cleanup);
        cleanup->setFileObject(&file_);
        cleanup->setRequestorProcessId(lastPid());
        sendAndWait(top_, *cleanup);
        {
            Lock lock(mu_);
            cleanedUp_ = true;
        }
        maybeClose();
    }

private:
    std::shared_ptr<ReplySink> currentSink() {
        Lock lock(mu_);
        return sink_;
    }

    uint32_t lastPid() {
        Lock lock(mu_);
        return lastPid_;
    }

    // Completion notification of a control request: any thread, possibly
    // deferred work (no waiting here).
    void finished(uint64_t id, uint32_t outputLength, Request& r, const Entry* entry) {
        uint32_t status = static_cast<uint32_t>(kernel::toCode(r.status()));
        uint32_t info = 0;
        if (!isError(r.status())) {
            info = static_cast<uint32_t>(std::min<uint64_t>(
                {r.information(), outputLength, static_cast<uint64_t>(r.systemBufferSize())}));
        }
        // The id leaves the table before its reply goes, so the client may reuse
        // it as soon as it has the reply.
        bool closeNow = false;
        std::shared_ptr<ReplySink> sink;
        {
            Lock lock(mu_);
            auto it = pending_.find(id);
            if (it != pending_.end()) {
                // Freed later, outside this notification.
                finished_.push_back(std::move(it->second));
                pending_.erase(it);
            }
            // Close follows the handle's Cleanup, never overtakes it.
            closeNow = cleanedUp_ && pending_.empty() && !closeQueued_;
            if (closeNow) {
                closeQueued_ = true;
            }
            sink = sink_;
        }
        if (sink) {
            sink->reply(id, status, r.systemBuffer(), info, inlineEntry == entry,
                        knownZeros(r, info));
        }
        if (closeNow) {
            auto self = shared_from_this();
            system_.post([self] { self->sendClose(); });
        }
    }

    void maybeClose() {
        bool closeNow = false;
        {
            Lock lock(mu_);
            closeNow = pending_.empty() && !closeQueued_;
            if (closeNow) {
                closeQueued_ = true;
            }
        }
        if (closeNow) {
            sendClose();
        }
    }

    void sendClose() {
        auto close = Request::create(MajorFunction::Close);
        close->setFileObject(&file_);
        close->setRequestorProcessId(lastPid());
        sendAndWait(top_, *close);
        openHandles_->fetch_sub(1);
        std::vector<std::shared_ptr<Entry>> done;
        std::shared_ptr<ReplySink> sink;
        {
            Lock lock(mu_);
            sink = std::move(sink_);
            done.swap(finished_);
        }
        if (sink) {
            sink->handleClosed();
        }
        // Every notification has run by now except, possibly, the tail of the
        // last one, which posted this close: wait for it to return.
        for (auto& e : done) {
            while (!e->notified.load(std::memory_order_acquire) || !e->request->isFinished()) {
                std::this_thread::yield();
            }
        }
    }

    void sweepLocked() REQUIRES(mu_) {
        auto it =
            std::remove_if(finished_.begin(), finished_.end(), [](const std::shared_ptr<Entry>& e) {
                return e->notified.load(std::memory_order_acquire) && e->request->isFinished();
            });
        finished_.erase(it, finished_.end());
    }

    kernel::DeviceObject* const top_;
    kernel::FileObject file_;
    // Guards the request tables, the sink and the close state. Leaf lock: never
    // held while calling the driver, the kernel or the sink.
    Mutex mu_;
    std::shared_ptr<ReplySink> sink_ GUARDED_BY(mu_);
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> pending_ GUARDED_BY(mu_);
    std::vector<std::shared_ptr<Entry>> finished_ GUARDED_BY(mu_);
    static constexpr size_t kEarlyCancelLimit = 64;
    std::vector<uint64_t> earlyCancels_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;
    bool gone_ GUARDED_BY(mu_) = false;
    // The request whose callDriver runs on this thread right now.
    static thread_local const Entry* inlineEntry;
    bool closeQueued_ GUARDED_BY(mu_) = false;
    // The handle's Cleanup has finished: from then on the last request to finish
    // sends Close.
    bool cleanedUp_ GUARDED_BY(mu_) = false;
    WorkQueue& system_;
    std::shared_ptr<std::atomic<int>> openHandles_;
    uint32_t lastPid_ GUARDED_BY(mu_);
};

thread_local const KernelHandle::Entry* KernelHandle::inlineEntry = nullptr;

KernelEndpoint::KernelEndpoint(kernel::DeviceObject* physicalDevice, WorkQueue& system)
    : physical_(physicalDevice), system_(system) {}

Result<std::shared_ptr<DeviceHandle>, uint32_t> KernelEndpoint::open(
    int32_t pid, std::shared_ptr<ReplySink> sink) {
    kernel::DeviceObject* top = kernel::getAttachedDevice(physical_);
    auto handle = std::make_shared<KernelHandle>(top, nextFileId_.fetch_add(1), std::move(sink),
                                                 system_, openHandles_, pid);
    Status s = handle->create();
    if (!kernel::isSuccess(s)) {
        return Err{static_cast<uint32_t>(kernel::toCode(s))};
    }
    {
        Lock lock(handlesMu_);
        std::erase_if(handles_, [](const std::weak_ptr<KernelHandle>& h) { return h.expired(); });
        handles_.push_back(handle);
    }
    return std::shared_ptr<DeviceHandle>(handle);
}

void KernelEndpoint::deviceGone() {
    std::vector<std::shared_ptr<KernelHandle>> open;
    {
        Lock lock(handlesMu_);
        for (auto& w : handles_) {
            if (auto h = w.lock()) {
                open.push_back(std::move(h));
            }
        }
    }
    for (auto& h : open) {
        h->deviceGone();
    }
}

}  // namespace vexa::host
