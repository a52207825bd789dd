// The device side of the socket server, over the kernel: an open handle is a
// FileObject; the connection's frames become Create, DeviceControl, Cleanup and
// Close requests sent to the top of the interface's device stack.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devhost/endpoint.h"
#include "devhost/mutex.h"
#include "devhost/work_queue.h"
#include "platform/kernel/device.h"
#include "platform/kernel/request.h"

namespace vexa::host {

// Sends `request` to `device` and waits (untimed) until it is finished.
// Request context only. Returns the final status.
kernel::Status sendAndWait(kernel::DeviceObject* device, kernel::Request& request);

class KernelHandle;

class KernelEndpoint final : public DeviceEndpoint {
public:
    // `physicalDevice`: bottom of the stack that serves the interface. `system`
    // runs the closes that completions trigger outside request context.
    KernelEndpoint(kernel::DeviceObject* physicalDevice, WorkQueue& system);

    Result<std::shared_ptr<DeviceHandle>, uint32_t> open(int32_t pid,
                                                         std::shared_ptr<ReplySink> sink) override;

    // Handles opened and not yet closed (Close sent and finished).
    int openHandles() const { return openHandles_->load(); }

    // The device went away (its interface was disabled): every open handle's
    // pending requests are cancelled, and its later requests fail with
    // DeviceNotConnected until the client closes it. Any thread but a request's.
    void deviceGone();

private:
    kernel::DeviceObject* const physical_;
    WorkQueue& system_;
    std::shared_ptr<std::atomic<int>> openHandles_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<uint64_t> nextFileId_{1};
    // Guards handles_. Leaf lock.
    Mutex handlesMu_;
    std::vector<std::weak_ptr<KernelHandle>> handles_ GUARDED_BY(handlesMu_);
};

}  // namespace vexa::host
