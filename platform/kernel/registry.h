// The registry for drivers: keys on "\Registry\Machine\..." paths through
// handles, over the system root's registry store. "\Registry\Machine\X" is the
// store's HKEY_LOCAL_MACHINE path X; names are case-insensitive. Other roots are
// ObjectNameNotFound. Safe from any thread except interrupt context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/kernel/status.h"

namespace vexa::kernel {

class DeviceObject;

// Opens <root>/registry.db (creating an empty registry when there is none) as the
// kernel's registry. Host start-up or test set-up; replaces an open one.
// ObjectNameNotFound when the root does not exist, Unsuccessful otherwise.
Status openRegistry(const std::filesystem::path& root);
// Closes it; later registry calls fail with DeviceNotReady.
void closeRegistry();

// Value kinds (platform numbering).
enum class RegistryValueType : std::uint32_t { String = 1, Binary = 3, Dword = 4 };

struct RegistryValue {
    RegistryValueType type = RegistryValueType::String;
    std::string text;                 // String (UTF-8, no terminating NUL)
    std::uint32_t number = 0;         // Dword
    std::vector<std::uint8_t> bytes;  // Binary

    static RegistryValue string(std::string s) {
        RegistryValue v;
        v.text = std::move(s);
        return v;
    }
    static RegistryValue dword(std::uint32_t n) {
        RegistryValue v;
        v.type = RegistryValueType::Dword;
        v.number = n;
        return v;
    }
    static RegistryValue binary(std::vector<std::uint8_t> b) {
        RegistryValue v;
        v.type = RegistryValueType::Binary;
        v.bytes = std::move(b);
        return v;
    }
    bool operator==(const RegistryValue&) const = default;
};

enum class KeyDisposition { CreatedNew, OpenedExisting };

// An open key. Move-only; closes itself when destroyed. A handle of a deleted
// key stays valid to close; other calls on it fail with ObjectNameNotFound.
class KeyHandle {
public:
    KeyHandle() = default;
    KeyHandle(KeyHandle&& other) noexcept : path_(std::move(other.path_)), open_(other.open_) {
        other.open_ = false;
    }
    KeyHandle& operator=(KeyHandle&& other) noexcept {
        path_ = std::move(other.path_);
        open_ = other.open_;
        other.open_ = false;
        return *this;
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() { close(); }

    bool isOpen() const { return open_; }
    // The store path (HKEY_LOCAL_MACHINE-relative) of the key.
    const std::string& storePath() const { return path_; }
    void close() { open_ = false; }

private:
    friend struct KeyHandleAccess;
    std::string path_;
    bool open_ = false;
};

// Creates the key (and missing parents) or opens it; `disposition` (optional)
// says which. With `root`, `path` is relative to it.
Result<KeyHandle, Status> createKey(std::string_view path, KeyDisposition* disposition = nullptr);
Result<KeyHandle, Status> createKey(const KeyHandle& root, std::string_view relativePath,
                                    KeyDisposition* disposition = nullptr);

// A value name with its data, for the calls that write several values at once.
using NamedRegistryValue = std::pair<std::string, RegistryValue>;

// Creates the key (and missing parents) when needed and sets all `values` in it, in
// one transaction: other processes and a crash see none of it or all of it.
// `disposition` (optional) says whether the key was created. With `root`, `path` is
// relative to it.
Result<KeyHandle, Status> writeKey(std::string_view path,
                                   const std::vector<NamedRegistryValue>& values,
                                   KeyDisposition* disposition = nullptr);
Result<KeyHandle, Status> writeKey(const KeyHandle& root, std::string_view relativePath,
                                   const std::vector<NamedRegistryValue>& values,
                                   KeyDisposition* disposition = nullptr);

// Opens an existing key: ObjectNameNotFound when it is missing.
Result<KeyHandle, Status> openKey(std::string_view path);
Result<KeyHandle, Status> openKey(const KeyHandle& root, std::string_view relativePath);

// Name of the index-th subkey in name order; NoMoreEntries past the last one.
Result<std::string, Status> enumerateKey(const KeyHandle& key, std::uint32_t index);

// The names of every subkey of the key in name order, read in one transaction.
Result<std::vector<std::string>, Status> listSubkeyNames(const KeyHandle& key);

// One subkey of a key with all of its values, as readSubkeys gives them.
struct RegistrySubkey {
    std::string name;
    std::vector<std::pair<std::string, RegistryValue>> values;  // creation order
};

// Every subkey of the key in name order with its values, read in one transaction.
Result<std::vector<RegistrySubkey>, Status> readSubkeys(const KeyHandle& key);

// What a cache of registry contents is checked against: a number that changes
// whenever another process changed the registry or another registry was opened.
// This process's own writes do not change it; a cache keeps up with those itself.
Result<std::uint64_t, Status> registryChangeStamp();

// ObjectNameNotFound when the value is missing.
Result<RegistryValue, Status> queryValue(const KeyHandle& key, std::string_view name);

Status setValue(const KeyHandle& key, std::string_view name, const RegistryValue& value);
// Sets every one of `values` in the existing key in one transaction: all of them
// or, on failure, none (ObjectNameNotFound when the key is gone).
Status setValues(const KeyHandle& key, const std::vector<NamedRegistryValue>& values);
Status deleteValue(const KeyHandle& key, std::string_view name);

// Deletes the key with its values; CannotDelete while it has subkeys,
// AccessDenied for "\Registry\Machine" itself. The handle must still be closed.
Status deleteKey(const KeyHandle& key);

// Closes the handle (as its destructor does).
void closeKey(KeyHandle& key);

// Opens the device's driver key, "\Registry\Machine\System\CurrentControlSet\
// Control\Class\" + its driver key name; ObjectNameNotFound when it is missing.
Result<KeyHandle, Status> openDeviceDriverKey(DeviceObject* device);

}  // namespace vexa::kernel
