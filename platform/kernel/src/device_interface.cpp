/*
 * Keeps the process-wide table of device interfaces: symbolic link names built from a physical
 * device's instance id and a class GUID, each with an enabled flag. Observers receive a copy of an
 * entry each time its enabled flag changes. registerDeviceInterface adds disabled entries without
 * notifying anyone. setDeviceInterfaceState and removeDeviceInterfaces flip the flags under
 * changeMutex and notify outside listMutex, so observers may query the table from inside a
 * notification. Guid converts between the struct and the braced 8-4-4-4-12 hex text that forms the
 * tail of each link name.
 */
#include "platform/kernel/device_interface.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/ascii.h"
#include "platform/kernel/device.h"

namespace vexa::kernel {
namespace {

struct Interfaces {
    // Serialises state changes with their notifications, and observer removal
    // against running notifications. Recursive so an observer may remove itself.
    // Order: changeMutex -> listMutex; changeMutex -> observerMutex.
    std::recursive_mutex changeMutex;
    std::mutex listMutex;  // guards list; leaf lock
    // Entries stay in registration order. Registration compares link names case-insensitively
    // before it appends, so no two entries share a name in any casing.
    std::vector<DeviceInterfaceInfo> list;
    std::mutex observerMutex;  // guards observers and nextId; leaf lock
    // Ids only grow, so iterating the map calls observers in the order they were added. A
    // shared_ptr lets a snapshot keep an observer alive after it has been erased.
    std::map<ObserverId, std::shared_ptr<DeviceInterfaceObserver>> observers;
    ObserverId nextId = 1;
};

Interfaces& interfaces() {
    static Interfaces* s = new Interfaces;  // never destroyed: threads may use it during exit
    return *s;
}

// Callers hold changeMutex. Copying under observerMutex and calling with no lock held lets an
// observer add or remove observers. One added after the copy is taken misses this notification.
void notifyObservers(Interfaces& s, const DeviceInterfaceInfo& info) {
    std::vector<std::shared_ptr<DeviceInterfaceObserver>> snapshot;
    {
        std::lock_guard lock(s.observerMutex);
        for (auto& [id, observer] : s.observers) {
            snapshot.push_back(observer);
        }
    }
    for (auto& observer : snapshot) {
        (*observer)(info);
    }
}

}  // namespace

std::string Guid::toString() const {
    // The braced form is 38 characters, so 40 leaves room for the terminating NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return text;
}

std::optional<Guid> Guid::parse(std::string_view text) {
    // The braces are optional; both the 38-character braced form and the 36-character bare form
    // reach the same checks below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    std::uint8_t bytes[16];
    std::size_t pos = 0;
    // A dash is skipped only where a byte would start, at offsets 8, 13, 18 and 23. Pairs are
    // therefore read at 0,2,4,6 | 9,11 | 14,16 | 19,21 | 24..34, and the sixteenth pair ends
    // exactly at 36. A dash anywhere else fails hexDigit.
    for (std::uint8_t& b : bytes) {
        if (text[pos] == '-') {
            ++pos;
        }
        const int hi = hexDigit(text[pos]);
        const int lo = hexDigit(text[pos + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        b = static_cast<std::uint8_t>(hi * 16 + lo);
        pos += 2;
    }
    Guid g;
    // The first three fields are read most-significant byte first, in text order. The last eight
    // bytes are copied as they appear, which matches the order toString prints them in.
    g.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
              (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::copy(bytes + 8, bytes + 16, g.data4.begin());
    return g;
}

Result<std::string, Status> registerDeviceInterface(DeviceObject* device, const Guid& classGuid) {
    DeviceObject* pdo = getPhysicalDevice(device);
    if (pdo == nullptr) {
        return Err{Status::InvalidDeviceRequest};
    }
    std::string instance = pdo->physical()->instanceId();
    std::replace(instance.begin(), instance.end(), '\\', '#');
    std::string link = "\\??\\" + instance + "#" + classGuid.toString();

    Interfaces& s = interfaces();
    std::lock_guard lock(s.listMutex);
    for (const DeviceInterfaceInfo& info : s.list) {
        // If the same physical device registers the same name again, it gets back the stored name
        // with its original casing. A different device with that name gets ObjectNameCollision.
        if (equalsIgnoreCase(info.linkName, link)) {
            if (info.physicalDevice != pdo) {
                return Err{Status::ObjectNameCollision};
            }
            return info.linkName;
        }
    }
    // A new entry starts disabled and no observer is told. The first notification comes from
    // setDeviceInterfaceState(link, true).
    s.list.push_back(DeviceInterfaceInfo{link, classGuid, pdo, false});
    return link;
}

Status setDeviceInterfaceState(std::string_view linkName, bool enable) {
    Interfaces& s = interfaces();
    // changeMutex is held across the update and its notification, so observers see changes in the
    // order they were made.
    std::lock_guard change(s.changeMutex);
    DeviceInterfaceInfo changed;
    {
        std::lock_guard lock(s.listMutex);
        auto it = std::find_if(s.list.begin(), s.list.end(), [&](const DeviceInterfaceInfo& i) {
            return equalsIgnoreCase(i.linkName, linkName);
        });
        if (it == s.list.end()) {
            return Status::ObjectNameNotFound;
        }
        // Setting the state it already has succeeds without notifying.
        if (it->enabled == enable) {
            return Status::Success;
        }
        it->enabled = enable;
        changed = *it;
    }
    // listMutex is already released here, so an observer may call listDeviceInterfaces or
    // findDeviceInterface without deadlocking.
    notifyObservers(s, changed);
    return Status::Success;
}

void removeDeviceInterfaces(DeviceObject* physicalDevice) {
    Interfaces& s = interfaces();
    std::lock_guard change(s.changeMutex);
    std::vector<DeviceInterfaceInfo> disabled;
    {
        std::lock_guard lock(s.listMutex);
        for (DeviceInterfaceInfo& info : s.list) {
            // Only entries that were enabled produce a notification, and each carries enabled ==
            // false.
            if (info.physicalDevice == physicalDevice && info.enabled) {
                info.enabled = false;
                disabled.push_back(info);
            }
        }
    }
    for (const DeviceInterfaceInfo& info : disabled) {
        notifyObservers(s, info);
    }
    // All entries of the device are erased, including ones that were already disabled and so were
    // never notified.
    std::lock_guard lock(s.listMutex);
    std::erase_if(s.list, [physicalDevice](const DeviceInterfaceInfo& i) {
        return i.physicalDevice == physicalDevice;
    });
}

std::vector<DeviceInterfaceInfo> listDeviceInterfaces() {
    Interfaces& s = interfaces();
    std::lock_guard lock(s.listMutex);
    return s.list;
}

std::optional<DeviceInterfaceInfo> findDeviceInterface(std::string_view linkName) {
    Interfaces& s = interfaces();
    std::lock_guard lock(s.listMutex);
    for (const DeviceInterfaceInfo& info : s.list) {
        if (equalsIgnoreCase(info.linkName, linkName)) {
            return info;
        }
    }
    return std::nullopt;
}

ObserverId addDeviceInterfaceObserver(DeviceInterfaceObserver observer) {
    Interfaces& s = interfaces();
    std::lock_guard lock(s.observerMutex);
    // Ids start at 1 and are never reused, so a stale id cannot remove a later observer.
    const ObserverId id = s.nextId++;
    s.observers.emplace(id, std::make_shared<DeviceInterfaceObserver>(std::move(observer)));
    return id;
}

void removeDeviceInterfaceObserver(ObserverId id) {
    Interfaces& s = interfaces();
    // Taking changeMutex first makes removal wait for a notification running on another thread.
    // Once it returns, that thread will not call the observer again. Being recursive, it lets an
    // observer remove itself from inside its own call.
    std::lock_guard change(s.changeMutex);
    std::lock_guard lock(s.observerMutex);
    s.observers.erase(id);
}

}  // namespace vexa::kernel
