/*
 * Asks the device host for its boards and asks it to restart one, over the control socket found in
 * the runtime directory for the system root. ask opens one connection per call and turns transport
 * failures into HostError. hostDevices parses the `devices` answer with parseHostDevices.
 * changeStateRestart first lists the boards to learn the device's position, then sends `pnp
 * POSITION restart` over a second connection.
 */
#include "platform/win32/setup/device_state.h"

#include <sstream>

#include "platform/base/ascii.h"
#include "platform/ipc/control.h"
#include "platform/ipc/paths.h"
#include "platform/win32/root.h"

namespace vexa::win32 {
namespace {

Result<ipc::CtlAnswer, HostError> ask(const std::vector<std::string>& words) {
    bool untrusted = false;
    auto dir = ipc::findRuntimeDir(systemRoot().string(), &untrusted);
    if (!dir) {
        // When the lookup fails and sets `untrusted`, the error is not reported as notRunning; any
        // other failure to find the directory means no host.
        return Err{HostError{!untrusted, dir.error()}};
    }
    auto answer = ipc::sendCtlCommand(ipc::controlSocketPath(*dir), words);
    if (!answer) {
        // A stale directory without a listening host reads as no host.
        const bool gone = answer.error().find("no host is running") != std::string::npos;
        return Err{HostError{gone, answer.error()}};
    }
    return std::move(answer).value();
}

}  // namespace

std::vector<HostDevice> parseHostDevices(const std::string& answer) {
    // "board POS CHOICE STATE... instance ID driver-key KEY [name NAME]", then
    // indented interface lines.
    std::vector<HostDevice> devices;
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        // Lines that do not start with "board", such as the indented interface lines, are skipped,
        // as is one without a numeric position. For example, "board 2 auto started instance PCI\X
        // driver-key {g}\0001 name My Card" gives position 2, state "started", instance "PCI\X"
        // and name "My Card"; the choice word is dropped.
        if (!(words >> word) || word != "board") {
            continue;
        }
        HostDevice d;
        std::string choice;
        if (!(words >> d.position >> choice)) {
            continue;
        }
        std::string state;
        // State words are joined by single spaces until "instance"; if that word is missing, the
        // id stays empty and the device is still kept.
        while (words >> word && word != "instance") {
            state += (state.empty() ? "" : " ") + word;
        }
        d.state = state;
        words >> d.instanceId;
        while (words >> word) {
            if (word == "name") {
                std::getline(words >> std::ws, d.deviceName);  // the rest of the line
            }
        }
        devices.push_back(std::move(d));
    }
    return devices;
}

Result<std::vector<HostDevice>, HostError> hostDevices() {
    auto answer = ask({"devices"});
    if (!answer) {
        return Err{answer.error()};
    }
    if (answer->status != 0) {
        // A nonzero status means the host answered but refused, so notRunning is false and the
        // host's text becomes the error.
        return Err{HostError{false, answer->text}};
    }
    return parseHostDevices(answer->text);
}

Result<std::string, HostError> changeStateRestart(const DeviceInfo& device) {
    auto devices = hostDevices();
    if (!devices) {
        return Err{devices.error()};
    }
    for (const HostDevice& d : *devices) {
        // Matched by instance id regardless of case; the position comes from the list just read
        // and is sent over a separate connection.
        if (equalsIgnoreCase(d.instanceId, device.instanceId)) {
            auto answer = ask({"pnp", std::to_string(d.position), "restart"});
            if (!answer) {
                return Err{answer.error()};
            }
            if (answer->status != 0) {
                return Err{HostError{false, answer->text}};
            }
            return answer->text;
        }
    }
    return Err{HostError{false, "the device host does not serve " + device.instanceId + "\n"}};
}

}  // namespace vexa::win32
