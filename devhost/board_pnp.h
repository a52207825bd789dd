// The Plug and Play manager's view of one board: its physical device, the driver's
// device on it, and the requests that bring the device up, stop, remove and power it.
// Each operation runs on a Plug and Play thread of the board's own, started for it and
// gone with it, so the operations on a board run one at a time, a removal that waits
// for open handles to close holds up nothing but that board, and an idle board keeps
// no thread.
//
//   ctl pnp BOARD stop            query stop (unless pending), then stop (the device
//                                 keeps its handles)
//   ctl pnp BOARD start           start a stopped device; add and start a removed one
//                                 (plug in one that left the bus and is there again)
//   ctl pnp BOARD query-remove    query remove (the device stays, remove pending)
//   ctl pnp BOARD cancel-remove   cancel a pending removal
//   ctl pnp BOARD remove          query remove (unless pending), then remove
//   ctl pnp BOARD surprise-remove surprise removal, then remove
//   ctl pnp BOARD restart         remove, then add and start again (same device name)
//   ctl pnp BOARD query-stop | cancel-stop
//   ctl sim BOARD unplug | plug   the board leaves the bus (its ports go silent,
//                                 surprise removal and removal follow) or comes back
//                                 (added and started as at start-up)
//   ctl rescan                    every board that left the bus and whose backend
//                                 finds it there again is plugged back in
//
// A backend whose device leaves the bus by itself (a real board removed) says so
// through its gone handler: the board is unplugged as by `ctl sim BOARD unplug`, on
// its Plug and Play thread, after the operation that runs, if any.
//
// A removal waits in the driver until every open handle of the device is closed; the
// command answers once the removal is under way and the device goes with the last
// close (`ctl devices` shows "removing" until then). Meanwhile the board refuses other
// operations.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devhost/boards.h"
#include "devhost/mutex.h"
#include "platform/base/result.h"
#include "platform/ipc/control.h"
#include "platform/kernel/device.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver.h"

namespace vexa::host {

class BoardPnp {
public:
    BoardPnp(std::unique_ptr<BoardDevice> device, kernel::DriverObject& driver);
    ~BoardPnp();  // shutDown()
    BoardPnp(const BoardPnp&) = delete;
    BoardPnp& operator=(const BoardPnp&) = delete;

    BoardDevice& device() { return *device_; }

    // Start-up, in the host's start-up thread before any command is served, board
    // after board (so they are named in their order): installs the board, creates
    // its physical device, maps its ports, starts its backend and adds the device.
    // Only a failure of the host's own part is an error (the host then ends); the
    // driver's failures show in the state.
    Status<std::string> bringUp();
    // Then the start of the added device, the boards' starts at once: any thread,
    // before any command is served.
    void startAtBringUp();

    // The commands above (any control-socket worker). Status 0 with what happened,
    // 1 when the board's state does not allow the operation, 2 for an unknown one.
    ipc::CtlAnswer pnp(const std::string& action);
    ipc::CtlAnswer unplug();
    ipc::CtlAnswer plug();
    // Plugs the board back in when it is unplugged and its backend finds it there
    // again; `skipped` when it is not unplugged.
    ipc::CtlAnswer rescan(bool& skipped);
    // A system power request (S3 or working) to the device, waited for; a board
    // without a device, or busy removing it, is left out (`skipped` set).
    ipc::CtlAnswer power(kernel::SystemPowerState state, bool& skipped);

    bool unplugged();
    // "started", "stopped", "remove pending", "removing", "removed", ...
    std::string stateText();
    // The physical device (null while the board is unplugged).
    kernel::DeviceObject* physicalDevice();

    // Interface observer: the driver enabled or disabled an interface (any thread).
    void interfaceChanged(const kernel::DeviceInterfaceInfo& info);

    // Host shutdown, after every handle was closed: waits for the board's Plug and
    // Play thread, removes the device if there is one, stops the backend, unmaps the
    // ports and deletes the physical device. Idempotent.
    void shutDown();

private:
    enum class DeviceState {
        None,   // no device object: never added, removed, or add-device failed
        Added,  // added; not started (start failed)
        Started,
        StopPending,
        Stopped,
        RemovePending,
        Removing,  // remove sent, the driver waits for the open handles to close
        SurpriseRemoved,
    };
    struct Outcome {
        uint32_t status = 0;
        std::string text;
    };
    // A job's outcome, handed over under mu_.
    struct Handover {
        bool done = false;
        Outcome outcome;
    };
    // Starts `job` on the board's Plug and Play thread, busy_ being set by the caller;
    // false (busy_ cleared again) when no thread can be had.
    bool launch(std::function<Outcome()> job, std::shared_ptr<Handover> handover);
    // The backend's gone handler (the backend's thread): unplugs the board on its
    // Plug and Play thread without waiting for it.
    void deviceGone();
    // Runs `job` on the board's Plug and Play thread; answers when it is done or once
    // it waits in a removal for open handles. Refused while another job is queued or
    // runs.
    ipc::CtlAnswer run(std::function<Outcome()> job);

    // Jobs (the job's thread).
    Outcome stopJob();
    Outcome queryStopJob();
    Outcome cancelStopJob();
    Outcome startJob();
    Outcome queryRemoveJob();
    Outcome cancelRemoveJob();
    Outcome removeJob();
    Outcome surpriseRemoveJob();
    Outcome restartJob();
    Outcome unplugJob();
    Outcome plugJob();

    // Steps (the job's thread, or the start-up/shutdown thread while no job runs).
    kernel::Status send(kernel::PnpMinor minor, bool withResources = false);
    Outcome add();    // add-device
    Outcome start();  // start with the board's resources
    Outcome addAndStart();
    Outcome removeDevice(bool surprise);
    Status<std::string> attachHardware();  // physical device, ports, backend
    void detachHardware();

    void setState(DeviceState state);
    DeviceState state();
    std::string name() const;
    static const char* describe(DeviceState state);

    const std::unique_ptr<BoardDevice> device_;
    kernel::DriverObject& driver_;
    // Guards every field below and the job hand-over. Leaf lock: never held while a
    // request goes to the driver (the interface observer takes it from inside one).
    Mutex mu_;
    std::condition_variable cv_;
    DeviceState state_ GUARDED_BY(mu_) = DeviceState::None;
    DeviceState savedState_ GUARDED_BY(mu_) = DeviceState::None;  // before a query remove
    kernel::DeviceObject* pdo_ GUARDED_BY(mu_) = nullptr;
    bool interfaceEnabled_ GUARDED_BY(mu_) = false;
    bool unplugged_ GUARDED_BY(mu_) = false;
    bool busy_ GUARDED_BY(mu_) = false;           // a job is queued or running
    bool goneWhileBusy_ GUARDED_BY(mu_) = false;  // the device left during a job
    bool shutDown_ GUARDED_BY(mu_) = false;
    std::string lastFailure_ GUARDED_BY(mu_);  // why the device did not start
    // The job's thread: owned by whoever set busy_ (run) and, once busy_ is false
    // again, by the next run or shutDown; guarded by threadMu_, taken before mu_.
    Mutex threadMu_;
    std::thread thread_ GUARDED_BY(threadMu_);
    // The job's thread only (and start-up/shutdown while no job runs).
    bool portsMapped_ = false;
    bool backendStarted_ = false;
};

}  // namespace vexa::host
