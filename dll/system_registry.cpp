// Registry services on the user-mode registry view, narrow (ANSI) names and text.
#include <algorithm>

#include "dll/system_parts.h"
#include "platform/win32/registry/registry.h"

namespace vexa::dll {
namespace {

using win32::Charset;
using win32::HKey;
using win32::RegStatus;

// Owns one opened registry key and closes it when destroyed; copying is deleted so the key is
// closed exactly once. Every name and text passes in the narrow charset.
class SystemKey final : public RegistryKey {
public:
    explicit SystemKey(HKey key) : key_(key) {}
    ~SystemKey() override { win32::regCloseKey(key_); }
    SystemKey(const SystemKey&) = delete;
    SystemKey& operator=(const SystemKey&) = delete;

    // Maps one enumeration step onto Enum: success, no more items and more data keep their
    // meaning, and every other status becomes kError.
    Enum enumSubkey(std::uint32_t index, std::size_t maxChars, std::string& name) override {
        switch (win32::regEnumKey(key_, index, maxChars, name, Charset::kNarrow)) {
            case RegStatus::kSuccess:
                return Enum::kOk;
            case RegStatus::kNoMoreItems:
                return Enum::kNoMoreItems;
            case RegStatus::kMoreData:
                return Enum::kMoreData;
            default:
                return Enum::kError;
        }
    }

    std::unique_ptr<RegistryKey> openSubkey(const std::string& name) override {
        return open(key_, name);
    }

    std::optional<std::vector<std::uint8_t>> queryValue(const char* name,
                                                        std::size_t maxBytes) override {
        std::vector<std::uint8_t> data(maxBytes);
        // bytes starts as the caller's limit; after a kMoreData answer it holds the size the first
        // read reported, which then sizes the buffer for the second read.
        auto bytes = static_cast<std::uint32_t>(maxBytes);
        RegStatus status =
            win32::regQueryValue(key_, name, nullptr, data.data(), &bytes, Charset::kNarrow);
        if (status == RegStatus::kMoreData) {
            // Longer than the caller's field: read it whole, then keep what fits.
            data.resize(bytes);
            status =
                win32::regQueryValue(key_, name, nullptr, data.data(), &bytes, Charset::kNarrow);
        }
        if (status != RegStatus::kSuccess) {
            return std::nullopt;
        }
        // Keeps at most maxBytes: with maxBytes 100 and a 150-byte value, the second read fills
        // 150 bytes and the first 100 are returned; a shorter value keeps its own length.
        data.resize(std::min<std::size_t>(bytes, maxBytes));
        return data;
    }

    // Converts the subkeys and their values into the service's own types: names are moved, and
    // each value's data is copied into a byte vector. A failed read gives nullopt, while a key
    // without subkeys gives an empty vector.
    std::optional<std::vector<Subkey>> readSubkeys() override {
        std::vector<win32::RegSubkey> read;
        if (win32::regReadSubkeys(key_, read, Charset::kNarrow) != RegStatus::kSuccess) {
            return std::nullopt;
        }
        std::vector<Subkey> subkeys;
        subkeys.reserve(read.size());
        for (win32::RegSubkey& k : read) {
            Subkey out{std::move(k.name), {}};
            for (win32::RegSubkey::Value& v : k.values) {
                out.values.emplace_back(std::move(v.name),
                                        std::vector<std::uint8_t>(v.data.begin(), v.data.end()));
            }
            subkeys.push_back(std::move(out));
        }
        return subkeys;
    }

    // Returns null when regOpenKey fails, so every SystemKey made here wraps a key that was
    // actually opened.
    static std::unique_ptr<RegistryKey> open(HKey parent, const std::string& path) {
        HKey key = win32::kNoKey;
        if (win32::regOpenKey(parent, path, &key, Charset::kNarrow) != RegStatus::kSuccess) {
            return nullptr;
        }
        return std::make_unique<SystemKey>(key);
    }

private:
    HKey key_;
};

class SystemRegistry final : public Registry {
public:
    // path is relative to the local-machine root; the result is null when that key cannot be
    // opened.
    std::unique_ptr<RegistryKey> openMachineKey(const char* path) override {
        return SystemKey::open(win32::kHkeyLocalMachine, path);
    }
};

}  // namespace

std::unique_ptr<Registry> makeSystemRegistry() {
    return std::make_unique<SystemRegistry>();
}

}  // namespace vexa::dll
