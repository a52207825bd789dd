/*
 * Drives one board's physical device and the driver's device on it through Plug and Play
 * transitions, sending each minor request to the device attached to the physical device and
 * recording the resulting DeviceState under mu_. Every command goes through run, which sets busy_
 * and hands the job to launch; launch starts one thread per job, and the job's Outcome comes back
 * through a shared Handover, signalled on cv_. State changes, interface changes and job ends all
 * notify cv_, so run can answer when the job ends or once a removal waits for open handles. The
 * backend's gone handler reaches deviceGone, which either launches an unplug job or leaves
 * goneWhileBusy_ for the running job's thread. Hardware (physical device, ports, backend) is
 * attached before add-device and detached before the physical device is deleted.
 */
#include "devhost/board_pnp.h"

#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

#include "devhost/installer.h"
#include "devhost/kernel_endpoint.h"
#include "devhost/log.h"
#include "hw/qornet_registers.h"
#include "platform/kernel/port_io.h"

namespace vexa::host {

using kernel::PnpMinor;
using kernel::Status;

namespace {

// How long a command that started a removal waits for it to end before it answers
// that the removal waits for open handles.
constexpr auto kRemovalGrace = std::chrono::milliseconds(300);

std::string statusText(Status s) {
    return kernel::statusName(s);
}

}  // namespace

BoardPnp::BoardPnp(std::unique_ptr<BoardDevice> device, kernel::DriverObject& driver)
    : device_(std::move(device)), driver_(driver) {
    // deviceGone takes mu_ and does nothing once shutDown_ or unplugged_ is set, so a call during
    // shutdown or after an unplug is dropped.
    device_->backend().setGoneHandler([this] { deviceGone(); });
}

BoardPnp::~BoardPnp() {
    // The job thread's lambda captures this, so shutDown must join it before any member is
    // destroyed.
    shutDown();
}

std::string BoardPnp::name() const {
    return "board " + std::to_string(device_->position());
}

const char* BoardPnp::describe(DeviceState state) {
    switch (state) {
        case DeviceState::None:
            return "removed";
        case DeviceState::Added:
            return "added";
        case DeviceState::Started:
            return "started";
        case DeviceState::StopPending:
            return "stop pending";
        case DeviceState::Stopped:
            return "stopped";
        case DeviceState::RemovePending:
            return "remove pending";
        case DeviceState::Removing:
            return "removing";
        case DeviceState::SurpriseRemoved:
            return "surprise removed";
    }
    return "?";
}

void BoardPnp::setState(DeviceState state) {
    Lock l(mu_);
    state_ = state;
    // notify_all rather than notify_one: run and shutDown may both wait on cv_, and run's
    // predicate reads state_ (it watches for Removing).
    cv_.notify_all();
}

BoardPnp::DeviceState BoardPnp::state() {
    Lock l(mu_);
    return state_;
}

bool BoardPnp::unplugged() {
    Lock l(mu_);
    return unplugged_;
}

kernel::DeviceObject* BoardPnp::physicalDevice() {
    Lock l(mu_);
    return pdo_;
}

std::string BoardPnp::stateText() {
    Lock l(mu_);
    // The failure text stands in for the state word only while the state is None or Added, that is
    // after add-device or start failed; e.g. a failed start leaves Added and shows "start failed:
    // <status>".
    std::string text = state_ == DeviceState::None && !lastFailure_.empty()    ? lastFailure_
                       : state_ == DeviceState::Added && !lastFailure_.empty() ? lastFailure_
                                                                               : describe(state_);
    if (unplugged_) {
        text += " (unplugged)";
    }
    return text;
}

void BoardPnp::interfaceChanged(const kernel::DeviceInterfaceInfo& info) {
    Lock l(mu_);
    // Only events for this board's current physical device count; with pdo_ null (unplugged) every
    // event is ignored, even one whose physicalDevice is null.
    if (info.physicalDevice == pdo_ && pdo_ != nullptr) {
        interfaceEnabled_ = info.enabled;
        cv_.notify_all();
    }
}

Status BoardPnp::send(PnpMinor minor, bool withResources) {
    // mu_ is held only inside physicalDevice, never across sendAndWait, because the interface
    // observer takes mu_ from inside a request.
    auto request = kernel::Request::pnp(minor);
    if (withResources) {
        const kernel::ResourceList resources = device_->resources();
        request->setStartResources(resources, resources);
    }
    return sendAndWait(kernel::getAttachedDevice(physicalDevice()), *request);
}

vexa::Status<std::string> BoardPnp::attachHardware() {
    // Steps run in order: physical device, ports, backend. portsMapped_ and backendStarted_ record
    // how far it got so detachHardware undoes only what succeeded; on failure pdo_ stays set and
    // the caller deletes it.
    auto pdo = kernel::createPhysicalDevice(device_.get());
    if (!pdo) {
        return Err{"cannot create the physical device of " + name() + ": " +
                   statusText(pdo.error())};
    }
    {
        Lock l(mu_);
        pdo_ = *pdo;
    }
    // Ports are mapped only for a backend that exposes a port backend; otherwise portsMapped_
    // stays false and detach skips the unmap.
    if (kernel::PortBackend* ports = device_->backend().ports()) {
        const Status s = kernel::mapPortRange(device_->portBase(), hw::PORT_RANGE_LENGTH, ports);
        if (!kernel::isSuccess(s)) {
            return Err{"cannot map ports of " + name() + ": " + statusText(s)};
        }
        portsMapped_ = true;
    }
    if (auto s = device_->backend().start(kernel::interruptLine(device_->interruptVector())); !s) {
        return Err{name() + ": " + s.error()};
    }
    backendStarted_ = true;
    return {};
}

// The board leaves the bus: its interrupt line and its ports go silent. The physical
// device is deleted separately, once no device is attached to it.
void BoardPnp::detachHardware() {
    // The backend stops before the ports are unmapped, the reverse of attachHardware's order.
    if (backendStarted_) {
        device_->backend().stop();
        backendStarted_ = false;
    }
    if (portsMapped_) {
        (void)kernel::unmapPortRange(device_->portBase());
        portsMapped_ = false;
    }
}

vexa::Status<std::string> BoardPnp::bringUp() {
    // Only installation and attachHardware can fail bringUp; add's failure lands in lastFailure_
    // with state None and bringUp still returns success.
    if (auto s = installBoard(*device_); !s) {
        return Err{s.error()};
    }
    if (auto s = attachHardware(); !s) {
        return s;
    }
    add();
    return {};
}

void BoardPnp::startAtBringUp() {
    // Only a board whose add succeeded (state Added) is started; start logs its own failure, so
    // only success is logged here.
    if (state() == DeviceState::Added && start().status == 0) {
        logLine("%s (%s): started, ports 0x%X, interrupt %u", name().c_str(),
                device_->choice().text.c_str(), device_->portBase(), device_->interruptVector());
    }
}

BoardPnp::Outcome BoardPnp::add() {
    // add-device runs without mu_, since the driver may call interfaceChanged while it runs.
    Status s = driver_.addDevice()(&driver_, physicalDevice());
    Lock l(mu_);
    if (!kernel::isSuccess(s)) {
        lastFailure_ = "add-device failed: " + statusText(s);
        logLine("%s: %s", name().c_str(), lastFailure_.c_str());
        state_ = DeviceState::None;
        return {1, name() + ": " + lastFailure_ + "\n"};
    }
    state_ = DeviceState::Added;
    lastFailure_.clear();
    return {0, ""};
}

BoardPnp::Outcome BoardPnp::start() {
    // The state changes only on success: a failed start leaves Added or Stopped as it was, with
    // lastFailure_ telling why.
    const Status s = send(PnpMinor::StartDevice, true);
    Lock l(mu_);
    if (!kernel::isSuccess(s)) {
        lastFailure_ = "start failed: " + statusText(s);
        logLine("%s: %s", name().c_str(), lastFailure_.c_str());
        return {1, name() + ": " + lastFailure_ + "\n"};
    }
    lastFailure_.clear();
    state_ = DeviceState::Started;
    cv_.notify_all();
    return {0, name() + " started\n"};
}

BoardPnp::Outcome BoardPnp::addAndStart() {
    if (Outcome o = add(); o.status != 0) {
        return o;
    }
    return start();
}

// Removal of a present device: surprise removal or query remove first, then the
// remove, which the driver ends only when every open handle of the device is closed.
BoardPnp::Outcome BoardPnp::removeDevice(bool surprise) {
    // A board already RemovePending (from queryRemoveJob) skips the query remove, since the driver
    // has agreed already.
    const DeviceState before = state();
    if (surprise) {
        send(PnpMinor::SurpriseRemoval);
        setState(DeviceState::SurpriseRemoved);
    } else if (before != DeviceState::RemovePending) {
        const Status s = send(PnpMinor::QueryRemoveDevice);
        if (!kernel::isSuccess(s)) {
            return {1, name() + ": the driver refused the removal: " + statusText(s) + "\n"};
        }
    }
    // Removing is set before the remove is sent so that run, waiting on cv_, can see it and stop
    // waiting once the interface is disabled; the remove itself may block until the last handle
    // closes.
    setState(DeviceState::Removing);
    const Status s = send(PnpMinor::RemoveDevice);
    if (!kernel::isSuccess(s)) {
        logLine("%s: remove answered %s", name().c_str(), statusText(s).c_str());
    }
    // A remove the driver rejects is only logged; the board still ends as None and the outcome is
    // status 0.
    setState(DeviceState::None);
    return {0, name() + (surprise ? " surprise-removed\n" : " removed\n")};
}

// A stop after a query stop that was not cancelled sends only the stop, as the
// Plug and Play manager does once the driver has agreed to stop.
BoardPnp::Outcome BoardPnp::stopJob() {
    // From StopPending (after query-stop) only the stop is sent; from Started the query stop must
    // succeed first.
    const DeviceState now = state();
    if (now != DeviceState::Started && now != DeviceState::StopPending) {
        return {1, name() + " is " + describe(now) + ", not started\n"};
    }
    if (now == DeviceState::Started) {
        const Status s = send(PnpMinor::QueryStopDevice);
        if (!kernel::isSuccess(s)) {
            return {1, name() + ": the driver refused to stop: " + statusText(s) + "\n"};
        }
        setState(DeviceState::StopPending);
    }
    send(PnpMinor::StopDevice);
    setState(DeviceState::Stopped);
    return {0, name() + " stopped\n"};
}

BoardPnp::Outcome BoardPnp::queryStopJob() {
    if (state() != DeviceState::Started) {
        return {1, name() + " is " + describe(state()) + ", not started\n"};
    }
    const Status s = send(PnpMinor::QueryStopDevice);
    if (!kernel::isSuccess(s)) {
        return {1, name() + ": the driver refused to stop: " + statusText(s) + "\n"};
    }
    setState(DeviceState::StopPending);
    return {0, name() + " stop pending\n"};
}

BoardPnp::Outcome BoardPnp::cancelStopJob() {
    if (state() != DeviceState::StopPending) {
        return {1, name() + " is " + describe(state()) + ", no stop is pending\n"};
    }
    send(PnpMinor::CancelStopDevice);
    setState(DeviceState::Started);
    return {0, name() + " started\n"};
}

BoardPnp::Outcome BoardPnp::startJob() {
    // None adds and starts (or plugs an unplugged board back in when the backend sees it again);
    // Added and Stopped only start; every other state is refused with status 1.
    switch (state()) {
        case DeviceState::None:
            if (unplugged()) {
                // A board that left the bus by itself and is there again comes back.
                return device_->backend().presentAgain() ? plugJob()
                                                         : Outcome{1, name() + " is unplugged\n"};
            }
            return addAndStart();
        case DeviceState::Added:
        case DeviceState::Stopped:
            return start();
        default:
            return {1, name() + " is " + describe(state()) + "\n"};
    }
}

BoardPnp::Outcome BoardPnp::queryRemoveJob() {
    const DeviceState now = state();
    if (now == DeviceState::None || now == DeviceState::RemovePending ||
        now == DeviceState::SurpriseRemoved) {
        return {1, name() + " is " + describe(now) + "\n"};
    }
    const Status s = send(PnpMinor::QueryRemoveDevice);
    if (!kernel::isSuccess(s)) {
        return {1, name() + ": the driver refused the removal: " + statusText(s) + "\n"};
    }
    {
        Lock l(mu_);
        // savedState_ and state_ change under one lock so cancelRemoveJob restores exactly the
        // state before the query, e.g. Stopped → RemovePending → cancel-remove → Stopped.
        savedState_ = now;
        state_ = DeviceState::RemovePending;
    }
    return {0, name() + " remove pending\n"};
}

BoardPnp::Outcome BoardPnp::cancelRemoveJob() {
    if (state() != DeviceState::RemovePending) {
        return {1, name() + " is " + describe(state()) + ", no removal is pending\n"};
    }
    send(PnpMinor::CancelRemoveDevice);
    DeviceState back;
    {
        Lock l(mu_);
        back = savedState_;
    }
    // The cancel's answer is not checked; the state goes back regardless.
    setState(back);
    return {0, name() + " " + describe(back) + "\n"};
}

BoardPnp::Outcome BoardPnp::removeJob() {
    if (state() == DeviceState::None) {
        return {1, name() + " has no device to remove\n"};
    }
    return removeDevice(false);
}

BoardPnp::Outcome BoardPnp::surpriseRemoveJob() {
    if (state() == DeviceState::None) {
        return {1, name() + " has no device to remove\n"};
    }
    return removeDevice(true);
}

BoardPnp::Outcome BoardPnp::restartJob() {
    if (unplugged()) {
        return {1, name() + " is unplugged\n"};
    }
    // A RemovePending board goes through removeDevice without a second query remove; a None board
    // goes straight to add and start.
    if (state() != DeviceState::None) {
        if (Outcome o = removeDevice(false); o.status != 0) {
            return o;
        }
    }
    Outcome o = addAndStart();
    if (o.status == 0) {
        o.text = name() + " restarted\n";
    }
    return o;
}

BoardPnp::Outcome BoardPnp::unplugJob() {
    if (unplugged()) {
        return {1, name() + " is unplugged already\n"};
    }
    // The hardware goes silent first, then unplugged_ is set, so a deviceGone arriving during the
    // removal returns early instead of queueing a second unplug.
    detachHardware();
    {
        Lock l(mu_);
        unplugged_ = true;
    }
    if (state() != DeviceState::None) {
        removeDevice(true);
    }
    kernel::DeviceObject* pdo = nullptr;
    {
        Lock l(mu_);
        pdo = pdo_;
        pdo_ = nullptr;
        interfaceEnabled_ = false;
    }
    // The physical device is deleted only after the removal, once no device is attached to it.
    kernel::deleteDevice(pdo);
    return {0, name() + " unplugged\n"};
}

BoardPnp::Outcome BoardPnp::plugJob() {
    if (!unplugged()) {
        return {1, name() + " is plugged in\n"};
    }
    if (auto s = attachHardware(); !s) {
        // A partial attach is undone and pdo_ cleared, leaving the board unplugged with no
        // physical device, as before the call.
        detachHardware();
        kernel::DeviceObject* pdo = nullptr;
        {
            Lock l(mu_);
            pdo = std::exchange(pdo_, nullptr);
        }
        if (pdo != nullptr) {
            kernel::deleteDevice(pdo);
        }
        return {1, s.error() + "\n"};
    }
    {
        Lock l(mu_);
        // unplugged_ is cleared only after the hardware is back, so a failed attach keeps the
        // board unplugged.
        unplugged_ = false;
    }
    Outcome o = addAndStart();
    if (o.status == 0) {
        o.text = name() + " plugged in and started\n";
    }
    return o;
}

bool BoardPnp::launch(std::function<Outcome()> job, std::shared_ptr<Handover> handover) {
    Lock t(threadMu_);
    if (thread_.joinable()) {
        // busy_ is false here (run or deviceGone checked it), so the previous thread's job is over
        // and the join returns at once.
        thread_.join();  // the previous job's thread, done but for its return
    }
    try {
        // handover is shared so the Outcome has a home even after run has already answered with
        // "removal under way".
        thread_ = std::thread([this, job = std::move(job), handover] {
            Outcome o = job();
            bool gone = false;
            {
                Lock l(mu_);
                // The flag is read and cleared in one step; the unplug then runs on this thread
                // before busy_ clears, so no other job can slip in between.
                gone = std::exchange(goneWhileBusy_, false);
            }
            if (gone && !unplugged()) {
                logLine("%s (%s): the device is gone: surprise removal", name().c_str(),
                        device_->choice().text.c_str());
                unplugJob();
            }
            // busy_ is cleared last, after the outcome is handed over, so run and shutDown never
            // see an idle board with an unfinished job.
            Lock l(mu_);
            handover->outcome = std::move(o);
            handover->done = true;
            busy_ = false;
            cv_.notify_all();
        });
    } catch (const std::system_error&) {
        Lock l(mu_);
        busy_ = false;
        cv_.notify_all();
        return false;
    }
    return true;
}

void BoardPnp::deviceGone() {
    {
        Lock l(mu_);
        if (shutDown_ || unplugged_) {
            return;
        }
        if (busy_) {
            goneWhileBusy_ = true;  // the running job's thread unplugs it afterwards
            return;
        }
        busy_ = true;
    }
    logLine("%s (%s): the device is gone: surprise removal", name().c_str(),
            device_->choice().text.c_str());
    // Nobody waits on this Handover; the unplug's outcome is dropped once the job ends.
    if (!launch([this] { return unplugJob(); }, std::make_shared<Handover>())) {
        logLine("%s: no thread for the surprise removal; ctl sim %zu unplug does it",
                name().c_str(), device_->position());
    }
}

ipc::CtlAnswer BoardPnp::run(std::function<Outcome()> job) {
    auto handover = std::make_shared<Handover>();
    {
        Lock l(mu_);
        if (shutDown_) {
            return {1, name() + ": the host is stopping\n"};
        }
        // A busy board refuses rather than queues; during a removal that waits for handles this
        // holds until the last handle closes.
        if (busy_) {
            return {1, name() + " is busy: " +
                           (state_ == DeviceState::Removing
                                ? "its removal waits for the open handles to close\n"
                                : "another operation runs\n")};
        }
        busy_ = true;
    }
    if (!launch(std::move(job), handover)) {
        return {1, name() + ": no thread for the operation, try again\n"};
    }
    Lock l(mu_);
    // Wakes when the job is done, or when a removal is under way and the driver has disabled the
    // interface.
    l.wait(cv_, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return handover->done || (state_ == DeviceState::Removing && !interfaceEnabled_);
    });
    if (!handover->done) {
        // The device's interface is gone; give a removal without open handles the
        // moment it needs to end.
        const auto deadline = std::chrono::steady_clock::now() + kRemovalGrace;
        while (!handover->done && std::chrono::steady_clock::now() < deadline) {
            l.waitFor(cv_, deadline - std::chrono::steady_clock::now());
        }
    }
    if (handover->done) {
        return {handover->outcome.status, handover->outcome.text};
    }
    return {0, name() + ": removal under way; the device goes when its last open handle closes\n"};
}

ipc::CtlAnswer BoardPnp::pnp(const std::string& action) {
    struct Row {
        const char* action;
        Outcome (BoardPnp::*job)();
    };
    // Unknown actions answer status 2 with this table's names listed in order.
    static constexpr Row kRows[] = {
        {"stop", &BoardPnp::stopJob},
        {"query-stop", &BoardPnp::queryStopJob},
        {"cancel-stop", &BoardPnp::cancelStopJob},
        {"start", &BoardPnp::startJob},
        {"query-remove", &BoardPnp::queryRemoveJob},
        {"cancel-remove", &BoardPnp::cancelRemoveJob},
        {"remove", &BoardPnp::removeJob},
        {"surprise-remove", &BoardPnp::surpriseRemoveJob},
        {"restart", &BoardPnp::restartJob},
    };
    for (const Row& row : kRows) {
        if (action == row.action) {
            return run([this, job = row.job] { return (this->*job)(); });
        }
    }
    std::string text = "unknown pnp action '" + action + "'; actions:";
    for (const Row& row : kRows) {
        text += std::string(" ") + row.action;
    }
    return {2, text + "\n"};
}

ipc::CtlAnswer BoardPnp::unplug() {
    return run([this] { return unplugJob(); });
}

ipc::CtlAnswer BoardPnp::plug() {
    return run([this] { return plugJob(); });
}

ipc::CtlAnswer BoardPnp::rescan(bool& skipped) {
    // skipped is set for any board that is not unplugged, which then gets an empty status-0
    // answer.
    skipped = !unplugged();
    if (skipped) {
        return {0, ""};
    }
    if (!device_->backend().presentAgain()) {
        return {0, name() + " (" + device_->choice().text + ") is not there\n"};
    }
    return plug();
}

ipc::CtlAnswer BoardPnp::power(kernel::SystemPowerState target, bool& skipped) {
    {
        Lock l(mu_);
        // A busy board is skipped rather than refused, so a system power pass over all boards
        // never reports an error for one mid-operation.
        skipped = busy_ || shutDown_ || state_ == DeviceState::None ||
                  state_ == DeviceState::Removing || state_ == DeviceState::SurpriseRemoved;
        if (skipped) {
            return {0, ""};
        }
    }
    const char* word = target == kernel::SystemPowerState::Working ? "wake" : "sleep";
    return run([this, target, word] {
        auto request = kernel::Request::systemPower(kernel::PowerMinor::SetPower, target);
        const Status s = sendAndWait(kernel::getAttachedDevice(physicalDevice()), *request);
        return Outcome{kernel::isSuccess(s) ? 0u : 1u,
                       name() + " " + word + " " + statusText(s) + "\n"};
    });
}

void BoardPnp::shutDown() {
    {
        Lock l(mu_);
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        // Setting shutDown_ first makes run and deviceGone refuse new jobs; the wait then covers a
        // job still running, including a removal waiting for handles.
        l.wait(cv_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !busy_; });
    }
    {
        Lock t(threadMu_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Shutdown sends the remove directly, without a query; an unplugged board has no physical
    // device and skips it.
    if (state() != DeviceState::None && physicalDevice() != nullptr) {
        const Status s = send(PnpMinor::RemoveDevice);
        if (!kernel::isSuccess(s)) {
            logLine("%s: remove answered %s", name().c_str(), statusText(s).c_str());
        }
        setState(DeviceState::None);
    }
    detachHardware();
    kernel::DeviceObject* pdo = nullptr;
    {
        Lock l(mu_);
        pdo = pdo_;
        pdo_ = nullptr;
    }
    if (pdo != nullptr) {
        kernel::deleteDevice(pdo);
    }
}

}  // namespace vexa::host
