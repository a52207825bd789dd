#include "devhost/device_host.h"

#include <dlfcn.h>
#include <atomic>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "devhost/installer.h"
#include "devhost/kernel_endpoint.h"
#include "devhost/log.h"
#include "devhost/mutex.h"
#include "devhost/runtime.h"
#include "devhost/server.h"
#include "devhost/work_queue.h"
#include "hw/qornet_registers.h"
#include "platform/ipc/paths.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/driver.h"
#include "platform/kernel/registry.h"

namespace vexa::host {

using kernel::Status;

namespace {

struct HostedBoard {
    std::unique_ptr<BoardDevice> device;
    kernel::DeviceObject* pdo = nullptr;
    bool portsMapped = false;
    bool backendStarted = false;
    bool added = false;
};

std::string statusText(Status s) {
    return kernel::statusName(s);
}

}  // namespace

struct DeviceHost::Impl {
    HostOptions options;
    std::string runtimeDir;
    std::unique_ptr<RuntimeLock> lock;
    bool registryOpen = false;
    WorkQueue system;
    std::unique_ptr<Server> server;
    void* module = nullptr;
    std::unique_ptr<kernel::DriverObject> driver;
    bool driverEntered = false;
    std::optional<kernel::ObserverId> observer;
    bool stopped = false;

    // Guards boards' states and the endpoint table. Taken by the interface
    // observer (Plug and Play thread) and by control commands; never held while
    // calling the driver or the server.
    Mutex mu;
    std::vector<std::unique_ptr<HostedBoard>> boards;  // built before serving, then fixed
    std::map<const HostedBoard*, std::string> states GUARDED_BY(mu);
    std::map<std::string, std::shared_ptr<KernelEndpoint>> endpoints GUARDED_BY(mu);

    void setState(const HostedBoard* b, std::string state) {
        Lock l(mu);
        states[b] = std::move(state);
    }

    void onInterface(const kernel::DeviceInterfaceInfo& info) {
        std::string key = ipc::normalizeLinkName(info.linkName);
        if (info.enabled) {
            auto ep = std::make_shared<KernelEndpoint>(info.physicalDevice, system);
            if (auto s = server->addInterface(info.linkName, ep); !s) {
                logLine("cannot serve interface %s: %s", info.linkName.c_str(), s.error().c_str());
                return;
            }
            Lock l(mu);
            endpoints[key] = ep;
        } else {
            server->removeInterface(info.linkName);
            std::shared_ptr<KernelEndpoint> gone;
            {
                Lock l(mu);
                auto it = endpoints.find(key);
                if (it != endpoints.end()) {
                    gone = it->second;
                    endpoints.erase(it);
                }
            }
            if (gone) {
                gone->deviceGone();
            }
        }
    }

    vexa::Status<std::string> loadDriver() {
        module = ::dlopen(options.driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            return Err{"cannot load driver " + options.driverPath + ": " + ::dlerror()};
        }
        auto entry = reinterpret_cast<kernel::DriverEntryFunction>(
            ::dlsym(module, kernel::kDriverEntrySymbol));
        if (entry == nullptr) {
            return Err{"driver " + options.driverPath + " has no entry point " +
                       kernel::kDriverEntrySymbol};
        }
        driver = std::make_unique<kernel::DriverObject>("vexa");
        Status s =
            entry(driver.get(), "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vexa");
        if (!kernel::isSuccess(s)) {
            return Err{"driver entry failed: " + statusText(s)};
        }
        driverEntered = true;
        if (driver->addDevice() == nullptr) {
            return Err{std::string("driver registered no add-device routine")};
        }
        return {};
    }

    vexa::Status<std::string> bringUp(HostedBoard& b) {
        BoardDevice& dev = *b.device;
        if (auto s = installBoard(dev); !s) {
            return Err{s.error()};
        }
        auto pdo = kernel::createPhysicalDevice(&dev);
        if (!pdo) {
            return Err{"cannot create the physical device of board " +
                       std::to_string(dev.position()) + ": " + statusText(pdo.error())};
        }
        b.pdo = *pdo;
        if (kernel::PortBackend* ports = dev.backend().ports()) {
            Status s = kernel::mapPortRange(dev.portBase(), hw::PORT_RANGE_LENGTH, ports);
            if (!kernel::isSuccess(s)) {
                return Err{"cannot map ports of board " + std::to_string(dev.position()) + ": " +
                           statusText(s)};
            }
            b.portsMapped = true;
        }
        dev.backend().start(kernel::interruptLine(dev.interruptVector()));
        b.backendStarted = true;
        Status s = driver->addDevice()(driver.get(), b.pdo);
        if (!kernel::isSuccess(s)) {
            setState(&b, "add-device failed: " + statusText(s));
            logLine("board %zu: add-device failed: %s", dev.position(), statusText(s).c_str());
            return {};
        }
        b.added = true;
        setState(&b, "added");
        return {};
    }

    // PnP start of an added board. Boards start in parallel: any thread.
    void startBoard(HostedBoard& b) {
        BoardDevice& dev = *b.device;
        if (!b.added) {
            return;
        }
        auto start = kernel::Request::pnp(kernel::PnpMinor::StartDevice);
        kernel::ResourceList resources = dev.resources();
        start->setStartResources(resources, resources);
        Status s = sendAndWait(kernel::getAttachedDevice(b.pdo), *start);
        if (!kernel::isSuccess(s)) {
            setState(&b, "start failed: " + statusText(s));
            logLine("board %zu: start failed: %s", dev.position(), statusText(s).c_str());
            return;
        }
        setState(&b, "started");
        logLine("board %zu (%s): started, ports 0x%X, interrupt %u", dev.position(),
                dev.choice().text.c_str(), dev.portBase(), dev.interruptVector());
    }

    // Starts every added board, up to kStartThreads at a time: a board's start
    // waits for its bus processor (a directory refresh takes a fifth of a
    // second), so the boards wait together.
    void startBoards() {
        std::atomic<size_t> next{0};
        auto worker = [this, &next] {
            for (size_t i = next.fetch_add(1); i < boards.size(); i = next.fetch_add(1)) {
                startBoard(*boards[i]);
            }
        };
        std::vector<std::thread> threads;
        const size_t count = std::min(boards.size(), kStartThreads);
        for (size_t t = 1; t < count; ++t) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // the threads there are (and this one) start the rest
            }
        }
        worker();
        for (std::thread& t : threads) {
            t.join();
        }
    }
    static constexpr size_t kStartThreads = 256;

    void tearDown(HostedBoard& b) {
        if (b.added) {
            auto remove = kernel::Request::pnp(kernel::PnpMinor::RemoveDevice);
            Status s = sendAndWait(kernel::getAttachedDevice(b.pdo), *remove);
            if (!kernel::isSuccess(s)) {
                logLine("board %zu: remove answered %s", b.device->position(),
                        statusText(s).c_str());
            }
            b.added = false;
            setState(&b, "removed");
        }
        if (b.backendStarted) {
            b.device->backend().stop();
            b.backendStarted = false;
        }
        if (b.portsMapped) {
            (void)kernel::unmapPortRange(b.device->portBase());
            b.portsMapped = false;
        }
        if (b.pdo != nullptr) {
            kernel::deleteDevice(b.pdo);
            b.pdo = nullptr;
        }
    }

    void stopAll() {
        if (stopped) {
            return;
        }
        stopped = true;
        if (server) {
            server->stop();  // every handle: cancel, cleanup, close
        }
        system.drain();  // closes that completions posted
        for (auto it = boards.rbegin(); it != boards.rend(); ++it) {
            tearDown(**it);
        }
        if (driverEntered && driver->unload() != nullptr) {
            driver->unload()(driver.get());
        }
        kernel::stopKernelThreads();
        if (observer) {
            kernel::removeDeviceInterfaceObserver(*observer);
            observer.reset();
        }
        system.stop();
        server.reset();
        driver.reset();
        if (module != nullptr) {
            ::dlclose(module);
            module = nullptr;
        }
        if (registryOpen) {
            kernel::closeRegistry();
            registryOpen = false;
        }
        lock.reset();
    }

    // The name the driver gave the board (its DeviceName value), or empty.
    std::string deviceName(const HostedBoard& b) {
        const std::string& key = b.device->driverKeyName();
        if (key.size() < 4) {
            return {};
        }
        auto k = kernel::openKey(std::string(kSetupClassKey) + "\\" + key.substr(key.size() - 4));
        if (!k) {
            return {};
        }
        auto v = kernel::queryValue(*k, "DeviceName");
        return v.ok() ? v->text : std::string();
    }

    std::string describeDevices() {
        std::ostringstream out;
        auto interfaces = kernel::listDeviceInterfaces();
        for (auto& bp : boards) {
            const HostedBoard& b = *bp;
            std::string state;
            {
                Lock l(mu);
                state = states.count(&b) ? states[&b] : "not added";
            }
            std::string name = deviceName(b);
            out << "board " << b.device->position() << " " << b.device->choice().text << " "
                << state << " instance " << b.device->instanceId() << " driver-key "
                << b.device->driverKeyName();
            if (!name.empty()) {
                out << " name " << name;
            }
            out << "\n";
            for (const auto& info : interfaces) {
                if (info.physicalDevice != b.pdo || b.pdo == nullptr) {
                    continue;
                }
                int handles = 0;
                {
                    Lock l(mu);
                    auto it = endpoints.find(ipc::normalizeLinkName(info.linkName));
                    if (it != endpoints.end()) {
                        handles = it->second->openHandles();
                    }
                }
                out << "  interface " << info.linkName << " "
                    << (info.enabled ? "enabled" : "disabled") << " handles " << handles << "\n";
            }
        }
        return out.str();
    }
};

namespace {

using CommandFn = ipc::CtlAnswer (*)(DeviceHost::Impl&, const std::vector<std::string>&);

ipc::CtlAnswer cmdDevices(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() != 1) {
        return {2, "usage: ctl devices\n"};
    }
    return {0, impl.describeDevices()};
}

// `ctl sim BOARD WORDS...`: a command for the backend of a board, named by its
// position in the board list or by its device name.
ipc::CtlAnswer cmdSim(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return {2, "usage: ctl sim BOARD COMMAND [ARGS...]\n"};
    }
    for (auto& b : impl.boards) {
        if (std::to_string(b->device->position()) == words[1] || impl.deviceName(*b) == words[1]) {
            return b->device->backend().command({words.begin() + 2, words.end()});
        }
    }
    return {2, "no board " + words[1] + "\n"};
}

// `ctl power sleep|wake`: a system power request (sleeping S3 / working) to
// every added device, one after the other, each waited for.
ipc::CtlAnswer cmdPower(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() != 2 || (words[1] != "sleep" && words[1] != "wake")) {
        return {2, "usage: ctl power sleep|wake\n"};
    }
    auto state = words[1] == "sleep" ? kernel::SystemPowerState::Sleeping3
                                     : kernel::SystemPowerState::Working;
    std::string text;
    uint32_t status = 0;
    for (auto& b : impl.boards) {
        if (!b->added) {
            continue;
        }
        auto req = kernel::Request::systemPower(kernel::PowerMinor::SetPower, state);
        Status s = sendAndWait(kernel::getAttachedDevice(b->pdo), *req);
        text += "board " + std::to_string(b->device->position()) + " " + words[1] + " " +
                statusText(s) + "\n";
        if (!kernel::isSuccess(s)) {
            status = 1;
        }
    }
    return {status, text};
}

struct CommandEntry {
    const char* name;
    const char* usage;
    CommandFn run;
};

const CommandEntry kCommands[] = {
    {"devices", "devices                      devices, their state and interfaces", &cmdDevices},
    {"sim", "sim BOARD COMMAND [ARGS...]  a command for a board's backend", &cmdSim},
    {"power", "power sleep|wake             system sleep or wake for every device", &cmdPower},
};

}  // namespace

ipc::CtlAnswer DeviceHost::command(const std::vector<std::string>& words) {
    if (!words.empty()) {
        for (const CommandEntry& c : kCommands) {
            if (words[0] == c.name) {
                return c.run(*impl_, words);
            }
        }
    }
    std::string text =
        words.empty() ? "no command given\n" : "unknown command '" + words[0] + "'\n";
    text += "commands:\n";
    for (const CommandEntry& c : kCommands) {
        text += std::string("  ") + c.usage + "\n";
    }
    return {2, text};
}

DeviceHost::DeviceHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DeviceHost::~DeviceHost() {
    stop();
}

void DeviceHost::stop() {
    impl_->stopAll();
}

Result<std::unique_ptr<DeviceHost>, std::string> DeviceHost::start(const HostOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    auto dir = ipc::runtimeDirFor(options.root);
    if (!dir) {
        return Err{dir.error()};
    }
    impl->runtimeDir = *dir;
    auto lock = RuntimeLock::acquire(impl->runtimeDir, options.socketGroup);
    if (!lock) {
        return Err{lock.error()};
    }
    impl->lock = std::move(*lock);
    // From here on the host object owns the pieces, so a failure unwinds them.
    std::unique_ptr<DeviceHost> host(new DeviceHost(std::move(impl)));
    Impl& im = *host->impl_;
    Status rs = kernel::openRegistry(options.root);
    if (!kernel::isSuccess(rs)) {
        return Err{"cannot open the registry of " + options.root + ": " + statusText(rs)};
    }
    im.registryOpen = true;
    ServerOptions so;
    so.runtimeDir = im.runtimeDir;
    so.socketGroup = options.socketGroup;
    auto server = Server::create(so);
    if (!server) {
        return Err{server.error()};
    }
    im.server = std::move(*server);
    im.observer = kernel::addDeviceInterfaceObserver(
        [&im](const kernel::DeviceInterfaceInfo& info) { im.onInterface(info); });
    if (auto s = im.loadDriver(); !s) {
        return Err{s.error()};
    }
    for (size_t i = 0; i < options.boards.size(); ++i) {
        const BoardChoice& choice = options.boards[i];
        BoardContext context;
        context.position = i;
        context.stateFile = options.root + "/sim-board" + std::to_string(i) + ".json";
        auto backend = findBoardKind(choice.kind)->create(choice, context);
        if (!backend) {
            return Err{"board " + std::to_string(i) + " (" + choice.text + "): " + backend.error()};
        }
        auto b = std::make_unique<HostedBoard>();
        b->device = std::make_unique<BoardDevice>(i, choice, std::move(*backend));
        im.boards.push_back(std::move(b));
    }
    // Installation and add-device one board after the other, so that boards are
    // named in their order; then the starts, which wait on the boards, at once.
    for (auto& b : im.boards) {
        if (auto s = im.bringUp(*b); !s) {
            return Err{s.error()};
        }
    }
    im.startBoards();
    DeviceHost* raw = host.get();
    if (auto s = im.server->addControl(
            [raw](const std::vector<std::string>& words) { return raw->command(words); });
        !s) {
        return Err{"cannot serve the control socket: " + s.error()};
    }
    return host;
}

}  // namespace vexa::host
