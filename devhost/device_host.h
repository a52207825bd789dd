// vexa-devhost's core: plays the operating system for one driver module and
// the boards of one system root.
//
// Start (the calling thread is the Plug and Play thread): take the root's
// runtime lock, open the registry, load the driver and run its entry point,
// then for every board in list order: install it (registry), create its
// physical device, map its ports, add-device, start with its resources. Device
// interfaces the driver enables are served as sockets from then on.
//
// Stop: close every handle (pending requests cancelled, cleanup, close), PnP
// remove every device in reverse order (the driver disables its interfaces),
// unload the driver, stop the kernel's threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devhost/boards.h"
#include "devhost/server.h"
#include "platform/base/result.h"
#include "platform/ipc/control.h"

namespace vexa::host {

struct HostOptions {
    std::string root;
    std::string driverPath;
    std::vector<BoardChoice> boards;
    std::optional<gid_t> socketGroup;  // may open the device interfaces
    std::optional<gid_t> adminGroup;   // may run the operator control commands
};

class DeviceHost {
public:
    // Everything up to the point where the host may print `ready`. The error is
    // one line for the user.
    static Result<std::unique_ptr<DeviceHost>, std::string> start(const HostOptions& options);
    ~DeviceHost();  // stop()
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Orderly shutdown; idempotent. Plug and Play thread (the one that started).
    void stop();

    // Runs one control-socket command for a caller of `role` (any worker thread).
    ipc::CtlAnswer command(CtlRole role, const std::vector<std::string>& words);

    struct Impl;

private:
    explicit DeviceHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::host
