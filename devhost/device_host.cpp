#include "devhost/device_host.h"

#include <dlfcn.h>
#include <atomic>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "devhost/board_pnp.h"
#include "devhost/file_trust.h"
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
    std::optional<kernel::ObserverId> pnpObserver;  // tells the boards of their interfaces
    bool stopped = false;

    // Guards the endpoint table. Taken by the interface observer (Plug and Play
    // threads) and by control commands; never held while calling the driver or the
    // server.
    Mutex mu;
    // Built before serving, then fixed; each board keeps its own state.
    std::vector<std::unique_ptr<BoardPnp>> boards;
    std::map<std::string, std::shared_ptr<KernelEndpoint>> endpoints GUARDED_BY(mu);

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

    // Starts every added board, up to kStartThreads at a time: a board's start
    // waits for its bus processor (a directory refresh takes a fifth of a
    // second), so the boards wait together.
    void startBoards() {
        std::atomic<size_t> next{0};
        auto worker = [this, &next] {
            for (size_t i = next.fetch_add(1); i < boards.size(); i = next.fetch_add(1)) {
                boards[i]->startAtBringUp();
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
            (*it)->shutDown();
        }
        if (pnpObserver) {
            kernel::removeDeviceInterfaceObserver(*pnpObserver);
            pnpObserver.reset();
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
    std::string deviceName(BoardPnp& b) {
        const std::string key = b.device().driverKeyName();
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
            BoardPnp& b = *bp;
            const std::string state = b.stateText();
            kernel::DeviceObject* pdo = b.physicalDevice();
            std::string name = deviceName(b);
            out << "board " << b.device().position() << " " << b.device().choice().text << " "
                << state << " instance " << b.device().instanceId() << " driver-key "
                << b.device().driverKeyName();
            if (!name.empty()) {
                out << " name " << name;
            }
            out << "\n";
            for (const auto& info : interfaces) {
                if (info.physicalDevice != pdo || pdo == nullptr) {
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

    // A board named by its position in the board list or by its device name.
    BoardPnp* findBoard(const std::string& word) {
        for (auto& b : boards) {
            if (std::to_string(b->device().position()) == word || deviceName(*b) == word) {
                return b.get();
            }
        }
        return nullptr;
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
// position in the board list or by its device name. `unplug` and `plug` take the
// board off the bus and put it back (the Plug and Play manager follows).
ipc::CtlAnswer cmdSim(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return {2, "usage: ctl sim BOARD COMMAND [ARGS...]\n"};
    }
    BoardPnp* b = impl.findBoard(words[1]);
    if (b == nullptr) {
        return {2, "no board " + words[1] + "\n"};
    }
    if (words.size() == 3 && words[2] == "unplug") {
        return b->unplug();
    }
    if (words.size() == 3 && words[2] == "plug") {
        return b->plug();
    }
    if (b->unplugged()) {
        return {1, "board " + words[1] + " is unplugged\n"};
    }
    return b->device().backend().command({words.begin() + 2, words.end()});
}

// `ctl pnp BOARD ACTION`: a Plug and Play operation on one board (board_pnp.h).
ipc::CtlAnswer cmdPnp(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() != 3) {
        return {2,
                "usage: ctl pnp BOARD stop|start|query-stop|cancel-stop|query-remove|"
                "cancel-remove|remove|surprise-remove|restart\n"};
    }
    BoardPnp* b = impl.findBoard(words[1]);
    if (b == nullptr) {
        return {2, "no board " + words[1] + "\n"};
    }
    return b->pnp(words[2]);
}

// `ctl power sleep|wake`: a system power request (sleeping S3 / working) to
// every device, one after the other, each waited for. Boards without a device,
// or busy removing it, are left out.
ipc::CtlAnswer cmdPower(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() != 2 || (words[1] != "sleep" && words[1] != "wake")) {
        return {2, "usage: ctl power sleep|wake\n"};
    }
    auto state = words[1] == "sleep" ? kernel::SystemPowerState::Sleeping3
                                     : kernel::SystemPowerState::Working;
    std::string text;
    uint32_t status = 0;
    for (auto& b : impl.boards) {
        bool skipped = false;
        const ipc::CtlAnswer answer = b->power(state, skipped);
        if (skipped) {
            text += "board " + std::to_string(b->device().position()) + " left out (" +
                    b->stateText() + ")\n";
            continue;
        }
        text += answer.text;
        if (answer.status != 0) {
            status = 1;
        }
    }
    return {status, text};
}

// `ctl rescan`: every board that left the bus and is there again is plugged back
// in; one line per such board.
ipc::CtlAnswer cmdRescan(DeviceHost::Impl& impl, const std::vector<std::string>& words) {
    if (words.size() != 1) {
        return {2, "usage: ctl rescan\n"};
    }
    std::string text;
    uint32_t status = 0;
    for (auto& b : impl.boards) {
        bool skipped = false;
        const ipc::CtlAnswer answer = b->rescan(skipped);
        if (!skipped) {
            text += answer.text;
            status = answer.status != 0 ? 1 : status;
        }
    }
    return {status, text.empty() ? "every board is plugged in\n" : text};
}

struct CommandEntry {
    const char* name;
    const char* usage;
    CommandFn run;
    bool operators;  // members of the admin group may run it (else the owner only)
};

// The simulation commands stay with the host's owner: they make a board say what
// it never saw.
const CommandEntry kCommands[] = {
    {"devices", "devices                      devices, their state and interfaces", &cmdDevices,
     true},
    {"sim", "sim BOARD COMMAND [ARGS...]  a command for a board's backend", &cmdSim, false},
    {"power", "power sleep|wake             system sleep or wake for every device", &cmdPower,
     true},
    {"pnp",
     "pnp BOARD ACTION             stop, start, query-stop, cancel-stop, query-remove,\n"
     "                               cancel-remove, remove, surprise-remove, restart",
     &cmdPnp, true},
    {"rescan", "rescan                       plug back in the boards that are there again",
     &cmdRescan, true},
};

}  // namespace

ipc::CtlAnswer DeviceHost::command(CtlRole role, const std::vector<std::string>& words) {
    if (!words.empty()) {
        for (const CommandEntry& c : kCommands) {
            if (words[0] != c.name) {
                continue;
            }
            if (role != CtlRole::Owner && !c.operators) {
                return {1, "permission denied: '" + words[0] +
                               "' is for the host's own user and root, not for the admin group\n"};
            }
            return c.run(*impl_, words);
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
    // The host runs the driver and keeps the registry with its own privileges:
    // nobody else may be able to change them.
    if (auto s = checkTrustedPath(options.root, "system root"); !s) {
        return Err{s.error()};
    }
    if (auto s = checkTrustedPath(options.driverPath, "driver"); !s) {
        return Err{s.error()};
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    auto dir = ipc::runtimeDirFor(options.root);
    if (!dir) {
        return Err{dir.error()};
    }
    impl->runtimeDir = *dir;
    if (auto parent = ipc::prepareRuntimeParent(impl->runtimeDir); !parent) {
        return Err{parent.error()};
    }
    // The directory's group may pass through it to the sockets: the socket group,
    // else the admin group; when both are given and differ, everybody may pass
    // through and the sockets' own modes decide.
    const std::optional<gid_t> dirGroup =
        options.socketGroup ? options.socketGroup : options.adminGroup;
    const bool othersPass =
        options.socketGroup && options.adminGroup && *options.socketGroup != *options.adminGroup;
    auto lock = RuntimeLock::acquire(impl->runtimeDir, dirGroup, othersPass);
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
    if (auto s = describeProcessors(); !s) {
        return Err{s.error()};
    }
    ServerOptions so;
    so.runtimeDir = im.runtimeDir;
    so.socketGroup = options.socketGroup;
    so.adminGroup = options.adminGroup;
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
        im.boards.push_back(std::make_unique<BoardPnp>(
            std::make_unique<BoardDevice>(i, choice, std::move(*backend)), *im.driver));
    }
    im.pnpObserver =
        kernel::addDeviceInterfaceObserver([&im](const kernel::DeviceInterfaceInfo& info) {
            for (auto& b : im.boards) {
                b->interfaceChanged(info);
            }
        });
    // Installation and add-device one board after the other, so that boards are
    // named in their order; then the starts, which wait on the boards, at once.
    for (auto& b : im.boards) {
        if (auto s = b->bringUp(); !s) {
            return Err{s.error()};
        }
    }
    im.startBoards();
    DeviceHost* raw = host.get();
    if (auto s = im.server->addControl([raw](CtlRole role, const std::vector<std::string>& words) {
            return raw->command(role, words);
        });
        !s) {
        return Err{"cannot serve the control socket: " + s.error()};
    }
    return host;
}

}  // namespace vexa::host
