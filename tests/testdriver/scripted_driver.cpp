// The scripted board driver (build/tests/scripteddriver.sys): what the library's
// cross-process notification tests load instead of the board driver. It publishes
// each device in the registry as the board driver does (so the library finds it by
// name, QOR000 upwards), keeps the table of registered processes with their watched
// points, change records, error flags and pending waits, and answers the library's
// notification requests from them; the test makes edges and error changes happen
// with the codes of scripted_codes.h. No board is touched.
//
// Locks: the global cancel lock, then a device's lock (guards its process table).
// Requests are completed after both are released.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/result_codes.h"
#include "driver/vexa_ioctl.h"
#include "platform/kernel/device.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/lock.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/request.h"
#include "tests/testdriver/scripted_codes.h"

namespace vexa::testdriver {
namespace {

using kernel::DeviceObject;
using kernel::Request;
using kernel::Status;
using namespace vexa::driver;  // the result codes

const kernel::Guid kInterfaceClass = {
    0xB2F5757C, 0xA506, 0x4F3C, {0xA5, 0x19, 0x72, 0xB1, 0x21, 0xEE, 0x8B, 0xC6}};
// Once this many processes are registered, INIT answers QOR_ERR_IN_USE.
constexpr std::size_t kMaxProcesses = 16;
// scriptEdge drops edges silently once a process holds this many unfetched records, and they are
// not counted in its reply.
constexpr std::size_t kMaxRecords = VEXA_CHANGE_RECORDS;

struct Record {
    int k;  // input slave 0x200 + k
    int point;
    bool rising;
};

// One registered client process, keyed by the pid it registered with, and found by a linear search
// in find.
struct Process {
    std::uint32_t pid = 0;
    // The kind is a bit mask that scriptEdge tests: bit 1 rising and bit 2 falling, so kind 3
    // watches both. Kind 0 is never stored, because notifyInput erases the entry instead.
    std::map<std::pair<int, int>, int> watched;  // (k, point) -> kind 1..3
    bool errorOn = false;
    bool errorChanged = false;
    std::vector<Record> records;
    // At most one wait per process. A second WAIT_EVENT while one is pending completes at once.
    Request* pendingWait = nullptr;
    // 0 means no scripted failure, so a result of 0 cannot be scripted.
    std::uint32_t failNextFetch = 0;
};

struct ScriptedDevice {
    DeviceObject* lower = nullptr;
    std::string link;
    kernel::SpinLock lock;
    // Only touched under lock. Functions that also complete waits take the cancel lock first.
    std::vector<Process> processes GUARDED_BY(lock);
    std::uint32_t waitsCancelled GUARDED_BY(lock) = 0;
    std::uint32_t waitsByExit GUARDED_BY(lock) = 0;
};

ScriptedDevice* rec(DeviceObject* d) {
    return d->record<ScriptedDevice>();
}

Process* find(ScriptedDevice& dev, std::uint32_t pid) REQUIRES(dev.lock) {
    for (Process& p : dev.processes) {
        if (p.pid == pid) {
            return &p;
        }
    }
    return nullptr;
}

template <typename Block>
Block* blockOf(Request& r) {
    // Both lengths must cover the block, because the same system buffer is read as input and
    // written back as output.
    if (r.inputLength() < sizeof(Block) || r.outputLength() < sizeof(Block)) {
        return nullptr;
    }
    return reinterpret_cast<Block*>(r.systemBuffer());
}

// Returns the status so dispatch routines can complete and return in one statement.
Status complete(Request& r, Status s, std::uint64_t info) {
    r.complete(s, info);
    return s;
}

Status completeBlock(Request& r) {
    return complete(r, Status::Success, r.outputLength());
}

// The pending wait of a process, taken out when its cancel routine has not run yet;
// cancel lock and device lock held.
Request* takeWait(Process& p) {
    Request* r = p.pendingWait;
    p.pendingWait = nullptr;
    // setCancelRoutine returns the routine it replaced, and null here means cancelWait has already
    // claimed the request. The pointer is cleared either way, so nothing is left dangling in the
    // table.
    if (r != nullptr && r->setCancelRoutine(nullptr) == nullptr) {
        return nullptr;  // its cancel routine owns it
    }
    return r;
}

void completeWaits(const std::vector<Request*>& waits) {
    for (Request* r : waits) {
        // Every request collected here came through waitEvent, so its buffer holds a
        // VEXA_WAIT_BLOCK.
        auto* block = reinterpret_cast<VEXA_WAIT_BLOCK*>(r->systemBuffer());
        block->result = QOR_OK;
        r->complete(Status::Success, sizeof(VEXA_WAIT_BLOCK));
    }
}

// Entered with the cancel lock held.
void cancelWait(DeviceObject* device, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    // The cancel lock is dropped before the device lock is taken, so the
    // cancel-lock-then-device-lock order is never reversed.
    kernel::releaseCancelLock();
    ScriptedDevice* dev = rec(device);
    {
        kernel::SpinLockGuard g(dev->lock);
        for (Process& p : dev->processes) {
            // The request may belong to any process, so every entry is scanned and its pointer
            // cleared.
            if (p.pendingWait == &r) {
                p.pendingWait = nullptr;
            }
        }
        ++dev->waitsCancelled;
    }
    r.complete(Status::Cancelled, 0);
}

// Runs `change` on the process table under both locks and completes the waits it
// collects afterwards.
template <typename Change>
void withTable(ScriptedDevice& dev, Change&& change) NO_THREAD_SAFETY_ANALYSIS {
    std::vector<Request*> done;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard g(dev.lock);
        // Waits taken out here have had their cancel routines cleared by takeWait, so completing
        // them after both locks are released cannot race cancelWait.
        change(done);
    }
    kernel::releaseCancelLock();
    completeWaits(done);
}

bool ownProcess(const Request& r, std::uint32_t pid) {
    // pid 0 never matches. Each request can only act for the process that sent it.
    return pid != 0 && pid == r.requestorProcessId();
}

Status processRequest(ScriptedDevice& dev, Request& r, bool init) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_PROCESS_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    const std::uint32_t pid = block->processId;
    if (!ownProcess(r, pid)) {
        // INIT for a foreign pid is refused. EXIT for one succeeds without touching the table.
        block->result = init ? QOR_ERR_NO_PROCESS : QOR_OK;
        return completeBlock(r);
    }
    withTable(dev, [&](std::vector<Request*>& done) REQUIRES(dev.lock) {
        Process* p = find(dev, pid);
        if (init) {
            // A repeated INIT by a registered process succeeds without a second entry.
            if (p != nullptr) {
                block->result = QOR_OK;
            } else if (dev.processes.size() >= kMaxProcesses) {
                block->result = QOR_ERR_IN_USE;
            } else {
                dev.processes.push_back(Process{});
                dev.processes.back().pid = pid;
                block->result = QOR_OK;
            }
            return;
        }
        block->result = QOR_OK;
        if (p == nullptr) {
            return;
        }
        // A pending wait ends with QOR_OK when its process exits, and is counted in waitsByExit.
        if (Request* wait = takeWait(*p)) {
            done.push_back(wait);
            ++dev.waitsByExit;
        }
        // Erases by index, derived from the pointer into the vector, which removes the process's
        // watches, records and flags with it.
        dev.processes.erase(dev.processes.begin() + (p - dev.processes.data()));
    });
    return completeBlock(r);
}

Status notifyInput(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_NOTIFY_INPUT_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    // The cast to unsigned makes a negative kind fail this check as well.
    if (static_cast<std::uint16_t>(block->kind) > 3) {
        block->result = QOR_ERR_CHANGE_LOGIC;
    } else if (block->slaveId < 0x200 || block->slaveId > 0x2FF) {
        block->result = QOR_ERR_SLAVE_ID;
    } else if (block->point < 0 || block->point > 63) {
        block->result = QOR_ERR_BIT_NUMBER;
    } else {
        kernel::SpinLockGuard g(dev.lock);
        Process* p = ownProcess(r, block->processId) ? find(dev, block->processId) : nullptr;
        if (p == nullptr) {
            block->result = QOR_ERR_NO_PROCESS;
        } else {
            // Stored by offset from the first slave, so slave 0x203 point 5 becomes key (3, 5).
            const auto key = std::pair{block->slaveId - 0x200, int{block->point}};
            if (block->kind == 0) {
                p->watched.erase(key);
            } else {
                p->watched[key] = block->kind;
            }
            block->result = QOR_OK;
        }
    }
    return completeBlock(r);
}

Status notifyError(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_NOTIFY_ERROR_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    if (block->mode > 1) {
        block->result = QOR_ERR_MASK;
        return completeBlock(r);
    }
    kernel::SpinLockGuard g(dev.lock);
    Process* p = ownProcess(r, block->processId) ? find(dev, block->processId) : nullptr;
    if (p == nullptr) {
        block->result = QOR_ERR_NO_PROCESS;
    } else {
        // Mode 0 turns error notification on and mode 1 turns it off.
        p->errorOn = block->mode == 0;
        block->result = QOR_OK;
    }
    return completeBlock(r);
}

Status waitEvent(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_WAIT_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    block->result = QOR_OK;
    bool pending = false;
    bool cancelled = false;
    kernel::acquireCancelLock();
    {
        kernel::SpinLockGuard g(dev.lock);
        Process* p = ownProcess(r, block->processId) ? find(dev, block->processId) : nullptr;
        if (p == nullptr) {
            block->result = QOR_ERR_NO_PROCESS;
        } else if (p->records.empty() && !p->errorChanged && p->pendingWait == nullptr) {
            // Checked under the cancel lock, so a cancel that arrived before the routine was set
            // is not lost. It is counted and completed as cancelled.
            if (r.isCancelled()) {
                cancelled = true;
                ++dev.waitsCancelled;
            } else {
                // Marked pending before the cancel routine is set and the pointer is stored, so a
                // cancel after the lock is released finds a request that is already pending.
                r.markPending();
                r.setCancelRoutine(&cancelWait);
                p->pendingWait = &r;
                pending = true;
            }
        }
    }
    kernel::releaseCancelLock();
    if (pending) {
        return Status::Pending;
    }
    if (cancelled) {
        return complete(r, Status::Cancelled, 0);
    }
    return completeBlock(r);
}

Status getInputChange(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_INPUT_CHANGE_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    const std::uint32_t pid = block->processId;
    kernel::SpinLockGuard g(dev.lock);
    Process* p = ownProcess(r, pid) ? find(dev, pid) : nullptr;
    if (p == nullptr) {
        block->result = QOR_ERR_NO_PROCESS;
    } else if (p->failNextFetch != 0) {
        block->result = p->failNextFetch;
        p->failNextFetch = 0;
    } else {
        // The whole block is zeroed first, so the unused slots of the rising and falling arrays
        // read as no change.
        std::memset(block, 0, sizeof *block);
        for (std::size_t i = 0; i < p->records.size(); ++i) {
            const Record& rec = p->records[i];
            auto& half = rec.rising ? block->rising : block->falling;
            // Record i sets one bit in slot i of its half, so a rising record at k 3, point 5 in
            // position 0 gives rising[0][3] = 32. Each record keeps its own slot in order.
            half[i][rec.k] = std::uint64_t{1} << rec.point;
        }
        block->count = static_cast<std::int16_t>(p->records.size());
        p->records.clear();
    }
    return completeBlock(r);
}

Status getErrorChange(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    auto* block = blockOf<VEXA_ERROR_CHANGE_BLOCK>(r);
    if (block == nullptr) {
        return complete(r, Status::InvalidParameter, 0);
    }
    kernel::SpinLockGuard g(dev.lock);
    Process* p = ownProcess(r, block->processId) ? find(dev, block->processId) : nullptr;
    if (p == nullptr) {
        block->result = QOR_ERR_NO_PROCESS;
    } else {
        block->changed = p->errorChanged ? 1 : 0;
        // Reading clears the flag, so a change is reported once.
        p->errorChanged = false;
        block->result = QOR_OK;
    }
    return completeBlock(r);
}

Status scriptEdge(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    if (r.inputLength() < sizeof(ScriptEdge) || r.outputLength() < 4) {
        return complete(r, Status::InvalidParameter, 0);
    }
    ScriptEdge edge;
    std::memcpy(&edge, r.systemBuffer(), sizeof edge);
    std::uint32_t reached = 0;
    withTable(dev, [&](std::vector<Request*>& done) REQUIRES(dev.lock) {
        // Any edge value other than 1 is treated as falling.
        const int wanted = edge.edge == 1 ? 1 : 2;
        for (Process& p : dev.processes) {
            auto it = p.watched.find({edge.slaveId - 0x200, int{edge.point}});
            // Tests the watch kind as a mask. For example, a process watching kind 2, falling
            // only, skips a rising edge because 2 & 1 is 0.
            if (it == p.watched.end() || (it->second & wanted) == 0 ||
                p.records.size() >= kMaxRecords) {
                continue;
            }
            p.records.push_back(Record{edge.slaveId - 0x200, edge.point, edge.edge == 1});
            ++reached;
            if (Request* wait = takeWait(p)) {
                done.push_back(wait);
            }
        }
    });
    // The first four bytes of the buffer return how many processes got the record.
    std::memcpy(r.systemBuffer(), &reached, 4);
    return complete(r, Status::Success, 4);
}

Status scriptErrorChange(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    if (r.outputLength() < 4) {
        return complete(r, Status::InvalidParameter, 0);
    }
    std::uint32_t reached = 0;
    withTable(dev, [&](std::vector<Request*>& done) REQUIRES(dev.lock) {
        for (Process& p : dev.processes) {
            if (!p.errorOn) {
                continue;
            }
            p.errorChanged = true;
            ++reached;
            if (Request* wait = takeWait(p)) {
                done.push_back(wait);
            }
        }
    });
    std::memcpy(r.systemBuffer(), &reached, 4);
    return complete(r, Status::Success, 4);
}

Status scriptFailFetch(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    if (r.inputLength() < sizeof(ScriptFailFetch)) {
        return complete(r, Status::InvalidParameter, 0);
    }
    ScriptFailFetch fail;
    std::memcpy(&fail, r.systemBuffer(), sizeof fail);
    kernel::SpinLockGuard g(dev.lock);
    // No ownership check, so the test can script any registered process. An unknown pid is
    // ignored, yet the request still succeeds.
    if (Process* p = find(dev, fail.processId)) {
        p->failNextFetch = fail.result;
    }
    return complete(r, Status::Success, 0);
}

Status scriptQuery(ScriptedDevice& dev, Request& r) NO_THREAD_SAFETY_ANALYSIS {
    if (r.outputLength() < sizeof(ScriptState)) {
        return complete(r, Status::InvalidParameter, 0);
    }
    // Counters start at zero because pendingWaits and registrations are summed below.
    ScriptState state{};
    {
        kernel::SpinLockGuard g(dev.lock);
        state.processes = static_cast<std::uint32_t>(dev.processes.size());
        for (const Process& p : dev.processes) {
            // Each process has at most one pending wait, so this counts processes that are
            // waiting.
            state.pendingWaits += p.pendingWait != nullptr ? 1 : 0;
            state.registrations += static_cast<std::uint32_t>(p.watched.size());
        }
        state.waitsCancelled = dev.waitsCancelled;
        state.waitsByExit = dev.waitsByExit;
    }
    std::memcpy(r.systemBuffer(), &state, sizeof state);
    return complete(r, Status::Success, sizeof state);
}

// The library's other requests: a result field at the end of the block.
Status notSupported(Request& r) {
    // The result field is taken to end at the shorter of the two lengths. For a 12-byte block,
    // bytes 8 to 11 get the code, and blocks under 4 bytes come back unchanged.
    const std::uint64_t size = std::min(r.inputLength(), r.outputLength());
    if (size >= 4) {
        const std::uint32_t result = QOR_ERR_NOT_SUPPORTED;
        std::memcpy(r.systemBuffer() + size - 4, &result, 4);
    }
    return complete(r, Status::Success, size);
}

Status dispatchControl(DeviceObject* device, Request& r) {
    ScriptedDevice& dev = *rec(device);
    switch (r.controlCode()) {
        case IOCTL_VEXA_INIT:
            return processRequest(dev, r, true);
        case IOCTL_VEXA_EXIT:
            return processRequest(dev, r, false);
        case IOCTL_VEXA_NOTIFY_INPUT_CHANGE:
            return notifyInput(dev, r);
        case IOCTL_VEXA_NOTIFY_ERROR_STATUS:
            return notifyError(dev, r);
        case IOCTL_VEXA_WAIT_EVENT:
            return waitEvent(dev, r);
        case IOCTL_VEXA_GET_INPUT_CHANGE:
            return getInputChange(dev, r);
        case IOCTL_VEXA_GET_ERROR_CHANGE:
            return getErrorChange(dev, r);
        case kScriptEdge:
            return scriptEdge(dev, r);
        case kScriptErrorChange:
            return scriptErrorChange(dev, r);
        case kScriptFailFetch:
            return scriptFailFetch(dev, r);
        case kScriptQuery:
            return scriptQuery(dev, r);
        default:
            return notSupported(r);
    }
}

// Create, cleanup and close succeed with no data and no per-handle state.
Status dispatchSimple(DeviceObject*, Request& r) {
    return complete(r, Status::Success, 0);
}

// Publishes the device as the board driver does: the values the library's table
// scan reads, and a device name QOR000 upwards kept once chosen.
void publish(DeviceObject* device, const std::string& link) {
    // Shared by every device this driver adds, and advanced only when a new name is written.
    static std::atomic<int> next{0};
    auto key = kernel::openDeviceDriverKey(device);
    if (!key.ok()) {
        return;
    }
    const auto driverKey = kernel::getDeviceProperty(device, kernel::DeviceProperty::DriverKeyName);
    std::string instance = driverKey.ok() ? *driverKey : "";
    // Keeps what follows the first backslash, so "Class\0001" gives "0001". A name with no
    // backslash is kept whole, and a failed lookup leaves it empty.
    instance =
        instance.substr(instance.find('\\') == std::string::npos ? 0 : instance.find('\\') + 1);
    (void)kernel::setValue(*key, "SymbolicName", kernel::RegistryValue::string(link));
    (void)kernel::setValue(*key, "DeviceID", kernel::RegistryValue::string(instance));
    (void)kernel::setValue(*key, "DeviceType", kernel::RegistryValue::dword(0x22));
    (void)kernel::setValue(*key, "CategoryType", kernel::RegistryValue::dword(12));
    // An existing DeviceName is kept, so a device keeps its name across restarts. A new one is
    // numbered from the counter, so counter value 7 gives "QOR007".
    if (!kernel::queryValue(*key, "DeviceName").ok()) {
        char name[16];
        std::snprintf(name, sizeof name, "QOR%03d", next.fetch_add(1));
        (void)kernel::setValue(*key, "DeviceName", kernel::RegistryValue::string(name));
    }
}

Status dispatchPnp(DeviceObject* device, Request& r) {
    ScriptedDevice* dev = rec(device);
    switch (r.pnpMinor()) {
        case kernel::PnpMinor::StartDevice: {
            // The lower driver has to finish the start first, and its status is what completes the
            // request.
            Status s = kernel::forwardAndWait(dev->lower, r);
            return complete(r, s, 0);
        }
        case kernel::PnpMinor::RemoveDevice: {
            (void)kernel::setDeviceInterfaceState(dev->link, false);
            // lower is copied out because deleteDevice frees the record that holds it.
            DeviceObject* lower = dev->lower;
            Status s = kernel::callDriver(lower, r);
            kernel::detachDevice(lower);
            kernel::deleteDevice(device);
            return s;
        }
        default:
            return kernel::callDriver(dev->lower, r);
    }
}

Status dispatchPassDown(DeviceObject* device, Request& r) {
    return kernel::callDriver(rec(device)->lower, r);
}

// Each failure after createDevice deletes the device, so a failed add leaves nothing attached.
Status addDevice(kernel::DriverObject* driver, DeviceObject* physical) {
    auto created = kernel::createDevice<ScriptedDevice>(driver);
    if (!created) {
        return created.error();
    }
    DeviceObject* device = *created;
    ScriptedDevice* dev = rec(device);
    auto link = kernel::registerDeviceInterface(physical, kInterfaceClass);
    if (!link) {
        kernel::deleteDevice(device);
        return link.error();
    }
    dev->link = *link;
    dev->lower = kernel::attachDeviceToDeviceStack(device, physical);
    if (dev->lower == nullptr) {
        kernel::deleteDevice(device);
        return Status::NoSuchDevice;
    }
    publish(device, dev->link);
    // Buffered transfer is set before initialization is cleared, so every request that arrives
    // comes through systemBuffer.
    device->setFlags(kernel::kDeviceFlagBufferedIo);
    device->clearFlags(kernel::kDeviceFlagInitializing);
    (void)kernel::setDeviceInterfaceState(dev->link, true);
    return Status::Success;
}

}  // namespace
}  // namespace vexa::testdriver

// Installs the dispatch routines and AddDevice. The second argument is not used.
extern "C" vexa::kernel::Status DriverEntry(vexa::kernel::DriverObject* driver, const char*) {
    using namespace vexa::testdriver;
    using vexa::kernel::MajorFunction;
    // Every major function this driver handles is set here. Power and system control pass straight
    // down to the lower device.
    driver->setDispatch(MajorFunction::Create, &dispatchSimple);
    driver->setDispatch(MajorFunction::Cleanup, &dispatchSimple);
    driver->setDispatch(MajorFunction::Close, &dispatchSimple);
    driver->setDispatch(MajorFunction::DeviceControl, &dispatchControl);
    driver->setDispatch(MajorFunction::Pnp, &dispatchPnp);
    driver->setDispatch(MajorFunction::Power, &dispatchPassDown);
    driver->setDispatch(MajorFunction::SystemControl, &dispatchPassDown);
    driver->setAddDevice(&addDevice);
    return vexa::kernel::Status::Success;
}
