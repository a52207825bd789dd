// In-memory services for the library core: a registry class key, device files with a
// scripted driver, files with version texts, a recursive mutex and texts in UTF-8.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dll/device_table.h"
#include "dll/library.h"
#include "dll/services.h"
#include "driver/vexa_ioctl.h"

namespace vexa::dll::testing {

inline std::vector<std::uint8_t> textValue(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

inline std::vector<std::uint8_t> numberValue(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class FakeRegistry final : public Registry {
public:
    using Values = std::map<std::string, std::vector<std::uint8_t>>;
    bool classKeyPresent = true;
    std::map<std::string, Values> subkeys;  // class subkeys by name, enumerated in name order

    // A board as the driver publishes it: subkey `number`, link "\??\board<number>".
    void addBoard(int number, const std::string& deviceName,
                  const std::string& driverDesc = "MorvaneQORNET Q4M6-R03",
                  std::uint32_t category = 12) {
        char key[8];
        std::snprintf(key, sizeof key, "%04d", number);
        subkeys[key] = Values{{"CategoryType", numberValue(category)},
                              {"SymbolicName", textValue(linkOf(number))},
                              {"DriverDesc", textValue(driverDesc)},
                              {"DeviceID", textValue(std::to_string(number))},
                              {"DeviceType", numberValue(0x22)},
                              {"DeviceName", textValue(deviceName)}};
    }
    static std::string linkOf(int number) { return "\\??\\board" + std::to_string(number); }
    static std::string pathOf(int number) { return "\\\\?\\board" + std::to_string(number); }

    std::unique_ptr<RegistryKey> openMachineKey(const char* path) override;
};

class FakeKey final : public RegistryKey {
public:
    FakeKey(FakeRegistry* registry, const FakeRegistry::Values* values)
        : registry_(registry), values_(values) {}
    Enum enumSubkey(std::uint32_t index, std::size_t maxChars, std::string& name) override {
        if (index >= registry_->subkeys.size()) {
            return Enum::kNoMoreItems;
        }
        auto it = std::next(registry_->subkeys.begin(), index);
        if (it->first.size() + 1 > maxChars) {
            return Enum::kMoreData;
        }
        name = it->first;
        return Enum::kOk;
    }
    std::unique_ptr<RegistryKey> openSubkey(const std::string& name) override {
        auto it = registry_->subkeys.find(name);
        if (it == registry_->subkeys.end()) {
            return nullptr;
        }
        return std::make_unique<FakeKey>(registry_, &it->second);
    }
    std::optional<std::vector<std::uint8_t>> queryValue(const char* name,
                                                        std::size_t maxBytes) override {
        if (values_ == nullptr) {
            return std::nullopt;
        }
        auto it = values_->find(name);
        if (it == values_->end()) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes = it->second;
        bytes.resize(std::min(bytes.size(), maxBytes));
        return bytes;
    }

private:
    FakeRegistry* registry_;
    const FakeRegistry::Values* values_;
};

inline std::unique_ptr<RegistryKey> FakeRegistry::openMachineKey(const char* path) {
    if (!classKeyPresent || std::string(path) != kDeviceClassKey) {
        return nullptr;
    }
    return std::make_unique<FakeKey>(this, nullptr);
}

// Device files whose driver answers from a script; counts what reaches it.
class FakeDevices final : public DeviceFiles {
public:
    std::set<std::string> present;                     // paths that open
    std::map<std::uint32_t, std::uint32_t> resultFor;  // control code -> result written
    std::set<std::uint32_t> failingCodes;              // control calls that fail
    bool closeFails = false;
    std::string modelName = "Q4M6-R03";
    // Plays the driver after the scripted result is written: may change any byte of
    // the block, the result included. Runs under `lock`.
    std::function<void(std::uint32_t code, void* block, std::uint32_t size)> serve;

    std::vector<std::uint32_t> codesSent;
    int opens = 0;
    int closes = 0;
    std::map<Handle, std::string> openHandles;

    // Guards everything above: the library sends requests without its mutex.
    std::recursive_mutex lock;

    Handle openDevice(const char* path) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!present.count(path)) {
            return kNoHandle;
        }
        ++opens;
        const Handle handle = nextHandle_++;
        openHandles[handle] = path;
        return handle;
    }
    bool control(Handle handle, std::uint32_t code, void* block, std::uint32_t size) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (!openHandles.count(handle)) {
            return false;
        }
        codesSent.push_back(code);
        if (failingCodes.count(code)) {
            return false;
        }
        std::uint32_t result = resultFor.count(code) ? resultFor[code] : 0;
        if (code == IOCTL_VEXA_QUERY_DEVICE_NAME && result == 0) {
            auto* name = static_cast<VEXA_DEVICE_NAME_BLOCK*>(block);
            for (std::size_t i = 0; i < modelName.size(); ++i) {
                name->modelName[i] = static_cast<std::uint8_t>(modelName[i]);
            }
        }
        std::memcpy(static_cast<char*>(block) + size - 4, &result, 4);
        if (serve) {
            serve(code, block, size);
        }
        return true;
    }
    bool closeDevice(Handle handle) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        ++closes;
        openHandles.erase(handle);
        return !closeFails;
    }

private:
    Handle nextHandle_ = 100;
};

class FakeFiles final : public FileServices {
public:
    struct File {
        bool readable = true;
        std::string version;
    };
    std::map<std::string, File> files;
    std::optional<std::string> current = "C:\\work";

    static constexpr const char* kLibrary = "C:\\Windows\\System32\\vexa.DLL";
    static constexpr const char* kDriver = "C:\\Windows\\System32\\drivers\\vexa.SYS";
    static constexpr const char* kLocal = "C:\\work\\vexa.DLL";

    FakeFiles() {
        files[kLibrary] = {true, "1, 1, 0, 0"};
        files[kDriver] = {true, "1, 1, 0, 0"};
    }
    std::optional<std::string> systemDirectory() override { return "C:\\Windows\\System32"; }
    std::optional<std::string> currentDirectory() override { return current; }
    bool fileExists(const std::string& path) override { return files.count(path) != 0; }
    VersionText fileVersion(const std::string& path) override {
        auto it = files.find(path);
        if (it == files.end() || !it->second.readable) {
            return {};
        }
        return {true, it->second.version};
    }
};

class FakeNotify final : public NotifyObjects {
public:
    void setEvent(Handle) override {}
    void closeEvent(Handle) override {}
    bool waitThread(Handle, std::uint32_t) override { return true; }
    void closeThread(Handle) override {}
};

class FakeText final : public TextServices {
public:
    TextLanguage language = TextLanguage::English;
    TextLanguage threadLanguage() override { return language; }
    std::string toNarrow(std::string_view utf8) override { return std::string(utf8); }
};

class FakeMutex final : public SystemMutex {
public:
    explicit FakeMutex(int* depth) : depth_(depth) {}
    void lock() override {
        mutex_.lock();
        ++*depth_;
    }
    void unlock() override {
        --*depth_;
        mutex_.unlock();
    }

private:
    std::recursive_mutex mutex_;
    int* depth_;
};

// A library on fakes; the fakes stay reachable for scripting and checks.
struct FakeSystem {
    FakeRegistry registry;
    FakeDevices devices;
    FakeFiles files;
    FakeNotify notify;
    FakeText text;
    int mutexDepth = 0;
    static constexpr std::uint32_t kProcessId = 4242;

    Services services() {
        Services s;
        s.registry = &registry;
        s.devices = &devices;
        s.files = &files;
        s.notify = &notify;
        s.text = &text;
        return s;
    }
    std::unique_ptr<Library> makeLibrary() {
        return std::make_unique<Library>(services(), std::make_unique<FakeMutex>(&mutexDepth),
                                         kProcessId);
    }
    // Registers a board in the registry and makes its device present.
    void addBoard(int number, const std::string& name) {
        registry.addBoard(number, name);
        devices.present.insert(FakeRegistry::pathOf(number));
    }
};

}  // namespace vexa::dll::testing
