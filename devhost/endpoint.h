// The contract between the socket server and the device side. The server knows
// sockets and frames; the device side (over the kernel) knows requests. Nothing
// here throws; statuses are the platform's 32-bit status words.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/base/result.h"
#include "platform/ipc/block_codec.h"

namespace vexa::host {

// A request's input block as it arrived on the socket: `length` bytes, encoded
// without their zeros (an encoding already checked to fit `length`).
struct InputBlock {
    const uint8_t* encoded = nullptr;
    size_t encodedLength = 0;
    uint32_t length = 0;
    // Writes all `length` bytes of the block to `out`.
    void copyTo(uint8_t* out) const { (void)ipc::decodeBlock(encoded, encodedLength, out, length); }
    // Writes the block's bytes other than zero onto `length` bytes of zeros at `out`
    // and calls wrote(offset, length) for each run it wrote.
    template <typename Wrote>
    void copyOntoZeros(uint8_t* out, Wrote&& wrote) const {
        ipc::forEachLiteral(encoded, encodedLength,
                            [&](size_t offset, const uint8_t* bytes, size_t n) {
                                std::memcpy(out + offset, bytes, n);
                                wrote(offset, n);
                            });
    }
};

// Where one handle's completions go; implemented by the server's connection.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Sends the completion of request `id` with `information` bytes of `block`;
    // `synchronous`: it completed before the driver's dispatch returned. Any
    // thread; never blocks (what the client does not take at once is queued, and
    // a client that takes too little loses its handle).
    // `zeros`: where the block is known to be zero (not read).
    virtual void reply(uint64_t id, uint32_t status, const void* block, uint32_t information,
                       bool synchronous, const ipc::KnownZeros& zeros = {}) = 0;
    // The handle's Close has been sent: no reply follows.
    virtual void handleClosed() = 0;
};

// One open handle as the device side sees it.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // Runs one control request on the calling thread until the driver returns;
    // its completion goes to the sink before or after this returns, from any
    // thread. `pid` is the process that sent this very message. `input` is
    // valid only during the call (the device side copies it where it needs it). Returns true when
    // the driver returned with the request pending (it may have completed since), false when it was
    // completed or refused before the return.
    virtual bool control(uint64_t id, int32_t pid, uint32_t code, const InputBlock& input,
                         uint32_t outputLength) = 0;
    // Cancels the pending request `id`, if any; unknown ids are ignored.
    virtual void cancel(uint64_t id) = 0;
    // The last reference to the handle is gone: cancel every pending request,
    // send cleanup, and send close once no request of the handle is in flight
    // (then the sink's handleClosed runs). Called once, when no control() or
    // cancel() of the handle runs (one that keeps running after its thread lost
    // the reader role holds the close up until it returns); neither is called
    // afterwards.
    virtual void closeHandle() = 0;
};

// A device interface that can be opened.
class DeviceEndpoint {
public:
    virtual ~DeviceEndpoint() = default;
    // Sends the open (create) request on behalf of process `pid`. A refusal is
    // the driver's status.
    virtual Result<std::shared_ptr<DeviceHandle>, uint32_t> open(
        int32_t pid, std::shared_ptr<ReplySink> sink) = 0;
};

}  // namespace vexa::host
