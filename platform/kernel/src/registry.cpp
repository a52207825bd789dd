/*
 * Exposes a registry store through "\Registry\Machine\..." paths and key handles. Paths are turned
 * into store-relative form: storePath handles absolute names and relativePath joins a handle's
 * path with a relative one. The *At helpers create or verify keys and return handles that carry
 * only that path. Every store call passes through storeResult or storeStatus, which hold the state
 * lock shared. openRegistry and closeRegistry swap the store under the exclusive lock, and while
 * no store is open every call fails with DeviceNotReady. Values are converted between
 * RegistryValue and registry::Value at this boundary.
 */
#include "platform/kernel/registry.h"

#include <optional>
#include <shared_mutex>

#include "platform/base/ascii.h"
#include "platform/kernel/device.h"
#include "platform/registry/registry_store.h"

namespace vexa::kernel {

// The way handles are built in this file. Each comes out open and holding a store-relative path,
// with "" meaning the machine root.
struct KeyHandleAccess {
    static KeyHandle make(std::string path) {
        KeyHandle h;
        h.path_ = std::move(path);
        h.open_ = true;
        return h;
    }
};

namespace {

// Absolute paths must start with this root, matched case-insensitively.
constexpr std::string_view kMachineRoot = "\\Registry\\Machine";
// Driver key names are looked up under this key, relative to the machine root.
constexpr std::string_view kClassKey = "System\\CurrentControlSet\\Control\\Class\\";

struct RegistryState {
    // Guards `store` being present; calls hold it shared (the store serialises
    // its own calls), openRegistry/closeRegistry exclusive. Leaf lock.
    std::shared_mutex m;
    // Empty before openRegistry and after closeRegistry. Handles made earlier stay open across
    // these because they hold only a path.
    std::optional<registry::Store> store;
    // Only grows, so reopening a registry changes registryChangeStamp even if the store's own
    // stamp repeats.
    std::uint64_t opened = 0;  // registries opened so far; guarded by m
};

RegistryState& state() {
    static RegistryState* s = new RegistryState;  // never destroyed: threads may use it at exit
    return *s;
}

Status toStatus(registry::Error e) {
    switch (e) {
        case registry::Error::NotFound:
            return Status::ObjectNameNotFound;
        case registry::Error::NoMoreItems:
            return Status::NoMoreEntries;
        case registry::Error::InvalidArgument:
            return Status::ObjectNameInvalid;
        case registry::Error::HasSubkeys:
            return Status::CannotDelete;
        case registry::Error::Busy:
            return Status::DeviceBusy;
        case registry::Error::Io:
            return Status::IoDeviceError;
    }
    // Reached only by an error value the switch does not list.
    return Status::Unsuccessful;
}

// Every store call runs with the registry lock held shared; with no registry open it
// gives DeviceNotReady, and a store error comes back as the matching status.
template <typename F>
auto storeResult(F&& call)
    -> Result<std::decay_t<decltype(call(std::declval<registry::Store&>()).value())>, Status> {
    RegistryState& s = state();
    std::shared_lock lock(s.m);
    // Checked under the shared lock, so the store cannot be closed while the call below is
    // running.
    if (!s.store) {
        return Err{Status::DeviceNotReady};
    }
    // The store result is converted into Status here, so callers see only kernel statuses.
    auto result = call(*s.store);
    if (!result) {
        return Err{toStatus(result.error())};
    }
    return std::move(result).value();
}

// The same for store calls that give no value.
template <typename F>
Status storeStatus(F&& call) {
    RegistryState& s = state();
    std::shared_lock lock(s.m);
    if (!s.store) {
        return Status::DeviceNotReady;
    }
    auto done = call(*s.store);
    // A store call that succeeds gives Success; a failure maps through toStatus.
    return done ? Status::Success : toStatus(done.error());
}

// "\Registry\Machine\X" -> "X"; other roots give ObjectNameNotFound.
Result<std::string, Status> storePath(std::string_view path) {
    // Examples: "\Registry\Machine" gives "", "\REGISTRY\MACHINE\Software\" gives "Software", and
    // "\Registry\MachineX" fails at the separator check below.
    if (!startsWithIgnoreCase(path, kMachineRoot)) {
        return Err{Status::ObjectNameNotFound};
    }
    std::string_view rest = path.substr(kMachineRoot.size());
    if (!rest.empty()) {
        if (rest.front() != '\\') {
            return Err{Status::ObjectNameNotFound};
        }
        rest.remove_prefix(1);
    }
    // Only one trailing backslash is dropped.
    if (!rest.empty() && rest.back() == '\\') {
        rest.remove_suffix(1);
    }
    return std::string(rest);
}

Result<std::string, Status> relativePath(const KeyHandle& root, std::string_view relative) {
    if (!root.isOpen()) {
        return Err{Status::InvalidHandle};
    }
    // A relative name must not start with a backslash, since absolute names go through storePath.
    if (!relative.empty() && relative.front() == '\\') {
        return Err{Status::ObjectNameInvalid};
    }
    if (!relative.empty() && relative.back() == '\\') {
        relative.remove_suffix(1);
    }
    // With root "" and "A" the result is "A". With root "Software" and "Vexa\" it is
    // "Software\Vexa". An empty relative name gives the root's own path, so the same key is opened
    // again.
    if (root.storePath().empty() || relative.empty()) {
        return root.storePath() + std::string(relative);
    }
    return root.storePath() + "\\" + std::string(relative);
}

RegistryValue fromStore(const registry::Value& v) {
    switch (v.type) {
        case registry::ValueType::Dword:
            return RegistryValue::dword(v.number);
        case registry::ValueType::Binary:
            return RegistryValue::binary(v.bytes);
        // Sz, and any type the switch does not list, become a string value.
        case registry::ValueType::Sz:
            break;
    }
    return RegistryValue::string(v.text);
}

Result<registry::Value, Status> toStore(const RegistryValue& v) {
    switch (v.type) {
        case RegistryValueType::String:
            return registry::Value::sz(v.text);
        case RegistryValueType::Dword:
            return registry::Value::dword(v.number);
        case RegistryValueType::Binary:
            return registry::Value::binary(v.bytes);
    }
    // Reached for a RegistryValue type the switch does not list.
    return Err{Status::InvalidParameter};
}

// The values in the store's form; InvalidParameter for a value of no known kind.
Result<std::vector<registry::NamedValue>, Status> toStore(
    const std::vector<NamedRegistryValue>& values) {
    std::vector<registry::NamedValue> out;
    out.reserve(values.size());
    for (const auto& [name, value] : values) {
        auto v = toStore(value);
        if (!v) {
            return Err{v.error()};
        }
        out.push_back(registry::NamedValue{name, std::move(v).value()});
    }
    return out;
}

Result<KeyHandle, Status> writeAt(std::string path, const std::vector<NamedRegistryValue>& values,
                                  KeyDisposition* disposition) {
    // All values are converted before the store is touched, so one bad value leaves the key
    // unwritten.
    auto stored = toStore(values);
    if (!stored) {
        return Err{stored.error()};
    }
    auto written =
        storeResult([&](registry::Store& store) { return store.writeKey(path, *stored); });
    if (!written) {
        return Err{written.error()};
    }
    // The store reports whether the key was new. The pointer is optional and is written only on
    // success.
    if (disposition != nullptr) {
        *disposition = written.value() == registry::Disposition::Created
                           ? KeyDisposition::CreatedNew
                           : KeyDisposition::OpenedExisting;
    }
    return KeyHandleAccess::make(std::move(path));
}

Result<KeyHandle, Status> createAt(std::string path, KeyDisposition* disposition) {
    // Creating is writing the key with no values.
    return writeAt(std::move(path), {}, disposition);
}

Result<KeyHandle, Status> openAt(std::string path) {
    // Only checks that the key exists; the handle records the path and holds nothing in the store.
    auto exists = storeResult([&](registry::Store& store) { return store.keyExists(path); });
    if (!exists) {
        return Err{exists.error()};
    }
    if (!exists.value()) {
        return Err{Status::ObjectNameNotFound};
    }
    return KeyHandleAccess::make(std::move(path));
}

}  // namespace

Status openRegistry(const std::filesystem::path& root) {
    // The store is opened before the lock is taken, so a slow open does not block calls on an
    // already open registry.
    auto store = registry::Store::open(root);
    if (!store) {
        // Only NotFound keeps its meaning; every other open failure becomes Unsuccessful.
        return store.error() == registry::Error::NotFound ? Status::ObjectNameNotFound
                                                          : Status::Unsuccessful;
    }
    RegistryState& s = state();
    std::unique_lock lock(s.m);
    // Replaces any store already open.
    s.store.emplace(std::move(store).value());
    ++s.opened;
    return Status::Success;
}

void closeRegistry() {
    RegistryState& s = state();
    std::unique_lock lock(s.m);
    s.store.reset();
}

Result<KeyHandle, Status> createKey(std::string_view path, KeyDisposition* disposition) {
    auto p = storePath(path);
    if (!p) {
        return Err{p.error()};
    }
    return createAt(std::move(p).value(), disposition);
}

Result<KeyHandle, Status> createKey(const KeyHandle& root, std::string_view relative,
                                    KeyDisposition* disposition) {
    auto p = relativePath(root, relative);
    if (!p) {
        return Err{p.error()};
    }
    return createAt(std::move(p).value(), disposition);
}

Result<KeyHandle, Status> writeKey(std::string_view path,
                                   const std::vector<NamedRegistryValue>& values,
                                   KeyDisposition* disposition) {
    auto p = storePath(path);
    if (!p) {
        return Err{p.error()};
    }
    return writeAt(std::move(p).value(), values, disposition);
}

Result<KeyHandle, Status> writeKey(const KeyHandle& root, std::string_view relative,
                                   const std::vector<NamedRegistryValue>& values,
                                   KeyDisposition* disposition) {
    auto p = relativePath(root, relative);
    if (!p) {
        return Err{p.error()};
    }
    return writeAt(std::move(p).value(), values, disposition);
}

Result<KeyHandle, Status> openKey(std::string_view path) {
    auto p = storePath(path);
    if (!p) {
        return Err{p.error()};
    }
    return openAt(std::move(p).value());
}

Result<KeyHandle, Status> openKey(const KeyHandle& root, std::string_view relative) {
    auto p = relativePath(root, relative);
    if (!p) {
        return Err{p.error()};
    }
    return openAt(std::move(p).value());
}

Result<std::string, Status> enumerateKey(const KeyHandle& key, std::uint32_t index) {
    if (!key.isOpen()) {
        return Err{Status::InvalidHandle};
    }
    // index counts subkeys; the store's NoMoreItems arrives as NoMoreEntries once index passes the
    // last one.
    return storeResult(
        [&](registry::Store& store) { return store.enumKey(key.storePath(), index); });
}

Result<std::vector<std::string>, Status> listSubkeyNames(const KeyHandle& key) {
    if (!key.isOpen()) {
        return Err{Status::InvalidHandle};
    }
    return storeResult([&](registry::Store& store) { return store.listSubkeys(key.storePath()); });
}

Result<std::vector<RegistrySubkey>, Status> readSubkeys(const KeyHandle& key) {
    if (!key.isOpen()) {
        return Err{Status::InvalidHandle};
    }
    auto read =
        storeResult([&](registry::Store& store) { return store.readSubkeys(key.storePath()); });
    if (!read) {
        return Err{read.error()};
    }
    std::vector<RegistrySubkey> subkeys;
    subkeys.reserve(read.value().size());
    // Names and values are moved out of the store's result, which is discarded afterwards.
    for (registry::KeyValues& k : read.value()) {
        RegistrySubkey out{std::move(k.name), {}};
        for (const registry::NamedValue& v : k.values) {
            out.values.emplace_back(v.name, fromStore(v.value));
        }
        subkeys.push_back(std::move(out));
    }
    return subkeys;
}

Result<std::uint64_t, Status> registryChangeStamp() {
    RegistryState& s = state();
    std::shared_lock lock(s.m);
    if (!s.store) {
        return Err{Status::DeviceNotReady};
    }
    auto others = s.store->othersChangeStamp();
    if (!others) {
        return Err{toStatus(others.error())};
    }
    // Each open takes the bits from 40 up. For example, opened == 2 and a store stamp of 5 give (2
    // << 40) + 5 = 2199023255557, and any reopen changes the high part.
    return (s.opened << 40) + *others;
}

Result<RegistryValue, Status> queryValue(const KeyHandle& key, std::string_view name) {
    if (!key.isOpen()) {
        return Err{Status::InvalidHandle};
    }
    auto value = storeResult(
        [&](registry::Store& store) { return store.queryValue(key.storePath(), name); });
    if (!value) {
        return Err{value.error()};
    }
    return fromStore(value.value());
}

Status setValue(const KeyHandle& key, std::string_view name, const RegistryValue& value) {
    // A single value is written as a one-entry setValues call, so both share the same checks.
    return setValues(key, {{std::string(name), value}});
}

Status setValues(const KeyHandle& key, const std::vector<NamedRegistryValue>& values) {
    if (!key.isOpen()) {
        return Status::InvalidHandle;
    }
    auto stored = toStore(values);
    if (!stored) {
        return stored.error();
    }
    return storeStatus(
        [&](registry::Store& store) { return store.setValues(key.storePath(), *stored); });
}

Status deleteValue(const KeyHandle& key, std::string_view name) {
    if (!key.isOpen()) {
        return Status::InvalidHandle;
    }
    return storeStatus(
        [&](registry::Store& store) { return store.deleteValue(key.storePath(), name); });
}

Status deleteKey(const KeyHandle& key) {
    if (!key.isOpen()) {
        return Status::InvalidHandle;
    }
    // An empty store path is the machine root itself, which is never deleted.
    if (key.storePath().empty()) {
        return Status::AccessDenied;
    }
    return storeStatus([&](registry::Store& store) { return store.deleteKey(key.storePath()); });
}

void closeKey(KeyHandle& key) {
    // Only the handle is closed; nothing in the store changes.
    key.close();
}

Result<KeyHandle, Status> openDeviceDriverKey(DeviceObject* device) {
    auto name = getDeviceProperty(device, DeviceProperty::DriverKeyName);
    if (!name) {
        return Err{name.error()};
    }
    // A device with no driver key name has no key to open.
    if (name.value().empty()) {
        return Err{Status::ObjectNameNotFound};
    }
    // A name such as "{...}\0001" opens "System\CurrentControlSet\Control\Class\{...}\0001" below
    // the machine root.
    return openAt(std::string(kClassKey) + name.value());
}

}  // namespace vexa::kernel
