/*
 * Provides a handle-based registry view over a registry::Store. One lazily made ProcessRegistry
 * owns the store and maps each open key's handle to its backslash-separated path, with
 * kHkeyLocalMachine standing for the empty root path. Each public call resolves its handle through
 * target() into a store pointer and a path. It then converts names and text between the caller's
 * Charset and the store's UTF-8, calls the store, and maps registry::Error to RegStatus. Value
 * data crosses in the platform's byte layouts: text with its terminator, DWORDs little-endian,
 * binary as it is.
 */
#include "platform/win32/registry/registry.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/registry/registry_store.h"
#include "platform/win32/internal/locks.h"
#include "platform/win32/language.h"
#include "platform/win32/root.h"

namespace vexa::win32 {
namespace {

using internal::Lock;
using internal::Mutex;
using registry::Store;
using registry::Value;
using registry::ValueType;

// HasSubkeys is reported as kAccessDenied. The return after the switch covers any value outside
// the listed enumerators.
RegStatus statusOf(registry::Error e) {
    switch (e) {
        case registry::Error::NotFound:
            return RegStatus::kFileNotFound;
        case registry::Error::NoMoreItems:
            return RegStatus::kNoMoreItems;
        case registry::Error::InvalidArgument:
            return RegStatus::kInvalidParameter;
        case registry::Error::HasSubkeys:
            return RegStatus::kAccessDenied;
        case registry::Error::Busy:
            return RegStatus::kBusy;
        case registry::Error::Io:
            return RegStatus::kRegistryIoFailed;
    }
    return RegStatus::kRegistryIoFailed;
}

// The process's registry: the store it uses and its open key handles. The one
// piece of process-wide state of the registry view. Made on first use; it lives
// until regCloseProcessRegistry (a module being unloaded), else as long as the
// process, so that no static destructor takes it from threads still using it.
class ProcessRegistry {
public:
    // instanceLock_ ensures that only one thread creates the object on first use. It is freed only
    // by close().
    static ProcessRegistry& instance() {
        std::lock_guard<std::mutex> guard(instanceLock_);
        if (current_ == nullptr)
            current_ = new ProcessRegistry;
        return *current_;
    }

    // The next instance() call builds a fresh ProcessRegistry, with an empty handle table and the
    // store reopened on first use.
    static void close() {
        std::lock_guard<std::mutex> guard(instanceLock_);
        delete current_;
        current_ = nullptr;
    }

    // The new store is opened before mu_ is taken, so a failed open leaves the current store in
    // place, and mu_ is never held during an open.
    Status<RegStatus> useRoot(const std::filesystem::path& root) {
        auto opened = Store::open(root);
        if (!opened)
            return Err{statusOf(opened.error())};
        auto store = std::make_shared<Store>(std::move(opened).value());
        Lock l(mu_);
        replace(std::move(store));
        return {};
    }

    // The store, opened on first use. Called without mu_ held.
    Result<std::shared_ptr<Store>, RegStatus> store() {
        Lock l(mu_);
        // owner_ is the pid that opened store_. After fork the child's getpid differs, so the
        // child opens its own store.
        if (store_ && owner_ == ::getpid())
            return store_;
        // First use, or a child of fork: a connection must not cross a fork, so the
        // inherited one is left alone and a new one opened.
        std::filesystem::path root = store_ ? store_->databasePath().parent_path() : systemRoot();
        auto opened = Store::open(root);
        if (!opened)
            return Err{statusOf(opened.error())};
        replace(std::make_shared<Store>(std::move(opened).value()));
        return store_;
    }

    HKey add(std::string path) {
        Lock l(mu_);
        // Each call yields a new number, so opening the same path twice gives two handles, and
        // each needs its own regCloseKey.
        next_ += 4;
        handles_.emplace(next_, std::move(path));
        return static_cast<HKey>(next_);
    }

    bool remove(HKey key) {
        Lock l(mu_);
        return handles_.erase(static_cast<std::uintptr_t>(key)) > 0;
    }

    std::optional<std::string> path(HKey key) {
        // The predefined root key needs no table entry; its path is empty.
        if (key == kHkeyLocalMachine)
            return std::string();
        Lock l(mu_);
        auto it = handles_.find(static_cast<std::uintptr_t>(key));
        if (it == handles_.end())
            return std::nullopt;
        // The path is returned as a copy, so it stays valid after mu_ is released.
        return it->second;
    }

private:
    void replace(std::shared_ptr<Store> store) VEXA_REQUIRES(mu_) {
        // The inherited shared_ptr is moved into a heap object that is never deleted, so the
        // Store's destructor cannot run in the child.
        if (store_ && owner_ != ::getpid()) {
            // The parent's connection: never closed here, deliberately kept.
            new std::shared_ptr<Store>(std::move(store_));
        }
        store_ = std::move(store);
        owner_ = ::getpid();
    }

    // Guards the store pointer, its owner and the handle table. Taken alone; store
    // calls are made after it is released (opening a store under it takes the
    // store's own mutex, which never waits on this one).
    // Guards current_ only; trivially destructible, so no destructor runs at exit.
    static constinit std::mutex instanceLock_;
    static constinit ProcessRegistry* current_;

    Mutex mu_;
    // Shared, so a call that got the store through target() keeps it alive even if useRoot or a
    // post-fork reopen replaces it meanwhile.
    std::shared_ptr<Store> store_ VEXA_GUARDED_BY(mu_);
    pid_t owner_ VEXA_GUARDED_BY(mu_) = 0;
    std::unordered_map<std::uintptr_t, std::string> handles_ VEXA_GUARDED_BY(mu_);
    // add() raises next_ before use, so handles run 0x104, 0x108, 0x10C and so on.
    std::uintptr_t next_ VEXA_GUARDED_BY(mu_) = 0x100;
};

constinit std::mutex ProcessRegistry::instanceLock_;
constinit ProcessRegistry* ProcessRegistry::current_ = nullptr;

// Names and text between a caller's charset and the store's UTF-8. Wide names are
// UTF-8 already; only wide value data is UTF-16.
std::string nameIn(std::string_view name, Charset cs) {
    return cs == Charset::kNarrow ? narrowToUtf8(name) : std::string(name);
}

std::string nameOut(const std::string& name, Charset cs) {
    return cs == Charset::kNarrow ? utf8ToNarrow(name) : name;
}

// Length of a name in the units a caller's buffer counts.
std::size_t nameUnits(const std::string& name, Charset cs) {
    // Non-wide names count bytes. Wide names count UTF-16 units: "é" is 2 UTF-8 bytes but 1 unit,
    // and a character above U+FFFF counts as 2. If the conversion fails, the byte count is used.
    if (cs != Charset::kWide)
        return name.size();
    auto wide = convertEncoding(name, "UTF-8", "UTF-16LE");
    return wide ? wide->size() / 2 : name.size();
}

std::string textIn(const void* data, std::uint32_t bytes, Charset cs) {
    const auto* p = static_cast<const char*>(data);
    if (cs == Charset::kWide) {
        std::size_t units = 0;
        // Reads 16-bit units up to the first 0x0000 or the end of the buffer. The bound units*2+1
        // < bytes ignores an odd trailing byte: with bytes = 5 at most 2 units are read.
        while (units * 2 + 1 < bytes && (p[units * 2] != 0 || p[units * 2 + 1] != 0))
            ++units;
        auto utf8 = convertEncoding(std::string_view(p, units * 2), "UTF-16LE", "UTF-8");
        // If the UTF-16 converter cannot be opened, the text is stored empty.
        return utf8 ? std::move(utf8).value() : std::string();
    }
    std::string_view s(p, bytes);
    // Narrow and UTF-8 text end at the first NUL or after `bytes`, whichever comes first.
    s = s.substr(0, s.find('\0'));
    return cs == Charset::kNarrow ? narrowToUtf8(s) : std::string(s);
}

// Text value data as the caller's charset stores it, with its terminating NUL.
std::string textOut(const std::string& text, Charset cs) {
    if (cs == Charset::kWide) {
        auto wide = convertEncoding(text, "UTF-8", "UTF-16LE");
        std::string out = wide ? std::move(wide).value() : std::string();
        // Two zero bytes, because the wide terminator is one UTF-16 unit.
        out.append(2, '\0');
        return out;
    }
    std::string out = cs == Charset::kNarrow ? utf8ToNarrow(text) : text;
    out.push_back('\0');
    return out;
}

std::string join(const std::string& parent, std::string_view sub) {
    if (sub.empty())
        return parent;
    if (parent.empty())
        return std::string(sub);
    // '\\' separates path parts and an empty side stands for the root: join("", "Software") is
    // "Software", and join("Software", "") is "Software" itself.
    return parent + "\\" + std::string(sub);
}

// The store and the path of an open key, or the failure to report.
struct Target {
    std::shared_ptr<Store> store;
    std::string path;
};

Result<Target, RegStatus> target(HKey key) {
    // The handle is resolved before the store is fetched, so an unknown handle fails without
    // opening a store.
    auto path = ProcessRegistry::instance().path(key);
    if (!path)
        return Err{RegStatus::kInvalidHandle};
    auto store = ProcessRegistry::instance().store();
    if (!store)
        return Err{store.error()};
    return Target{std::move(store).value(), std::move(*path)};
}

// A store error on a call through an open key: a missing key there means the
// handle's key was deleted.
RegStatus keyStatus(registry::Error e) {
    return e == registry::Error::NotFound ? RegStatus::kKeyDeleted : statusOf(e);
}

RegStatus openOrCreate(HKey parent, std::string_view subKey, HKey* result, bool* created,
                       Charset cs, bool create) {
    if (result == nullptr)
        return RegStatus::kInvalidParameter;
    auto t = target(parent);
    if (!t)
        return t.error();
    // An empty subKey yields the parent's own path, so the call opens the same key under a new
    // handle.
    std::string path = join(t->path, nameIn(subKey, cs));
    if (create) {
        auto made = t->store->createKey(path);
        if (!made)
            return statusOf(made.error());
        if (created)
            *created = *made == registry::Disposition::Created;
    } else {
        auto exists = t->store->keyExists(path);
        if (!exists)
            return statusOf(exists.error());
        if (!*exists)
            return RegStatus::kFileNotFound;
    }
    *result = ProcessRegistry::instance().add(std::move(path));
    return RegStatus::kSuccess;
}

// The bytes regQueryValue gives for a value.
std::string rawData(const registry::Value& value, Charset cs) {
    std::string raw;
    switch (value.type) {
        case ValueType::Sz:
            raw = textOut(value.text, cs);
            break;
        case ValueType::Dword:
            // Little-endian: 0x12345678 gives the bytes 78 56 34 12.
            for (int i = 0; i < 4; ++i)
                raw.push_back(static_cast<char>(value.number >> (8 * i)));
            break;
        case ValueType::Binary:
            raw.assign(value.bytes.begin(), value.bytes.end());
            break;
    }
    return raw;
}

// A value's type and data handed out by the platform's buffer rules.
RegStatus valueOut(const Value& value, std::uint32_t* type, void* data, std::uint32_t* bytes,
                   Charset cs) {
    const std::string raw = rawData(value, cs);
    if (type)
        *type = static_cast<std::uint32_t>(value.type);
    // Text sizes include the terminator: "ab" as wide text is 6 bytes, as narrow text 3.
    const auto size = static_cast<std::uint32_t>(raw.size());
    if (data != nullptr) {
        // A null `data` is a size query: nothing is copied and *bytes receives the size. If the
        // buffer is too small, *bytes receives the needed size and kMoreData is returned, with
        // *type already written.
        if (*bytes < size) {
            *bytes = size;
            return RegStatus::kMoreData;
        }
        if (size > 0)
            std::memcpy(data, raw.data(), size);
    }
    if (bytes)
        *bytes = size;
    return RegStatus::kSuccess;
}

}  // namespace

const char* regStatusName(RegStatus s) {
    switch (s) {
        case RegStatus::kSuccess:
            return "success";
        case RegStatus::kFileNotFound:
            return "file not found";
        case RegStatus::kAccessDenied:
            return "access denied";
        case RegStatus::kInvalidHandle:
            return "invalid handle";
        case RegStatus::kInvalidParameter:
            return "invalid parameter";
        case RegStatus::kBusy:
            return "busy";
        case RegStatus::kMoreData:
            return "more data";
        case RegStatus::kNoMoreItems:
            return "no more items";
        case RegStatus::kRegistryIoFailed:
            return "registry I/O failed";
        case RegStatus::kKeyDeleted:
            return "key deleted";
    }
    return "unknown";
}

void regCloseProcessRegistry() {
    ProcessRegistry::close();
}

Status<RegStatus> regUseRoot(const std::filesystem::path& root) {
    return ProcessRegistry::instance().useRoot(root);
}

RegStatus regOpenKey(HKey parent, std::string_view subKey, HKey* result, Charset cs) {
    return openOrCreate(parent, subKey, result, nullptr, cs, false);
}

RegStatus regCreateKey(HKey parent, std::string_view subKey, HKey* result, bool* created,
                       Charset cs) {
    return openOrCreate(parent, subKey, result, created, cs, true);
}

// Closing the predefined root key succeeds and changes nothing; any other handle is removed from
// the table, and an unknown one gives kInvalidHandle.
RegStatus regCloseKey(HKey key) {
    if (key == kHkeyLocalMachine)
        return RegStatus::kSuccess;
    return ProcessRegistry::instance().remove(key) ? RegStatus::kSuccess
                                                   : RegStatus::kInvalidHandle;
}

RegStatus regEnumKey(HKey key, std::uint32_t index, std::size_t maxChars, std::string& name,
                     Charset cs) {
    auto t = target(key);
    if (!t)
        return t.error();
    auto sub = t->store->enumKey(t->path, index);
    if (!sub)
        return keyStatus(sub.error());
    std::string out = nameOut(*sub, cs);
    // maxChars must leave room for a terminator: a 5-unit name needs at least 6, otherwise
    // kMoreData is returned and `name` is left untouched.
    if (nameUnits(out, cs) + 1 > maxChars)
        return RegStatus::kMoreData;
    name = std::move(out);
    return RegStatus::kSuccess;
}

RegStatus regReadSubkeys(HKey key, std::vector<RegSubkey>& subkeys, Charset cs) {
    auto t = target(key);
    if (!t)
        return t.error();
    auto read = t->store->readSubkeys(t->path);
    if (!read)
        return keyStatus(read.error());
    // The narrow encoding looked up once for the whole read: when it is UTF-8 (as
    // it mostly is), the names and texts go out as they are.
    if (cs == Charset::kNarrow && narrowEncoding() == "UTF-8")
        cs = Charset::kUtf8;
    // The output is cleared only after the store read succeeds, so on failure `subkeys` keeps its
    // previous contents.
    subkeys.clear();
    subkeys.reserve(read->size());
    for (const registry::KeyValues& k : *read) {
        RegSubkey out{nameOut(k.name, cs), {}};
        for (const registry::NamedValue& v : k.values) {
            // Each value carries the same raw bytes that regQueryValue would return for it.
            out.values.push_back({nameOut(v.name, cs), static_cast<std::uint32_t>(v.value.type),
                                  rawData(v.value, cs)});
        }
        subkeys.push_back(std::move(out));
    }
    return RegStatus::kSuccess;
}

RegStatus regQueryValue(HKey key, std::string_view name, std::uint32_t* type, void* data,
                        std::uint32_t* bytes, Charset cs) {
    // A buffer with no size to check against is refused. Null `data` with `bytes` set is a size
    // query.
    if (data != nullptr && bytes == nullptr)
        return RegStatus::kInvalidParameter;
    auto t = target(key);
    if (!t)
        return t.error();
    auto value = t->store->queryValue(t->path, nameIn(name, cs));
    if (!value) {
        // NotFound may mean that the value or the key is missing, so the key is checked: a deleted
        // key gives kKeyDeleted, and a missing value kFileNotFound. If the check itself fails, the
        // original error stands.
        if (value.error() == registry::Error::NotFound) {
            auto exists = t->store->keyExists(t->path);
            if (exists && !*exists)
                return RegStatus::kKeyDeleted;
        }
        return statusOf(value.error());
    }
    return valueOut(*value, type, data, bytes, cs);
}

RegStatus regEnumValue(HKey key, std::uint32_t index, std::size_t maxNameChars, std::string& name,
                       std::uint32_t* type, void* data, std::uint32_t* bytes, Charset cs) {
    if (data != nullptr && bytes == nullptr)
        return RegStatus::kInvalidParameter;
    auto t = target(key);
    if (!t)
        return t.error();
    auto value = t->store->enumValue(t->path, index);
    if (!value)
        return keyStatus(value.error());
    std::string out = nameOut(value->name, cs);
    if (nameUnits(out, cs) + 1 > maxNameChars)
        return RegStatus::kMoreData;
    name = std::move(out);
    return valueOut(value->value, type, data, bytes, cs);
}

RegStatus regSetValue(HKey key, std::string_view name, std::uint32_t type, const void* data,
                      std::uint32_t bytes, Charset cs) {
    // Null data is allowed only with zero bytes, so each branch below may read `bytes` bytes from
    // `data`.
    if (data == nullptr && bytes != 0)
        return RegStatus::kInvalidParameter;
    Value value;
    switch (type) {
        case kRegSz:
            // Zero bytes store empty text without reading `data`.
            value = Value::sz(bytes ? textIn(data, bytes, cs) : std::string());
            break;
        case kRegDword: {
            // DWORD data must be exactly 4 bytes, read little-endian: 01 00 00 00 is 1.
            if (bytes != 4)
                return RegStatus::kInvalidParameter;
            const auto* p = static_cast<const std::uint8_t*>(data);
            value = Value::dword(static_cast<std::uint32_t>(p[0]) | (std::uint32_t{p[1]} << 8) |
                                 (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
            break;
        }
        case kRegBinary: {
            const auto* p = static_cast<const std::uint8_t*>(data);
            value = Value::binary(bytes ? std::vector<std::uint8_t>(p, p + bytes)
                                        : std::vector<std::uint8_t>());
            break;
        }
        default:
            return RegStatus::kInvalidParameter;
    }
    // Type and data are checked before the handle, so bad data gives kInvalidParameter even
    // through an unknown handle.
    auto t = target(key);
    if (!t)
        return t.error();
    auto r = t->store->setValue(t->path, nameIn(name, cs), value);
    // A NotFound from setValue is taken to mean that the handle's key has been deleted.
    return r ? RegStatus::kSuccess : keyStatus(r.error());
}

RegStatus regDeleteValue(HKey key, std::string_view name, Charset cs) {
    auto t = target(key);
    if (!t)
        return t.error();
    auto r = t->store->deleteValue(t->path, nameIn(name, cs));
    if (r)
        return RegStatus::kSuccess;
    if (r.error() == registry::Error::NotFound) {
        auto exists = t->store->keyExists(t->path);
        if (exists && !*exists)
            return RegStatus::kKeyDeleted;
    }
    return statusOf(r.error());
}

RegStatus regDeleteKey(HKey parent, std::string_view subKey, Charset cs) {
    auto t = target(parent);
    if (!t)
        return t.error();
    // An empty subKey would name the handle's own key; the handle is still resolved first, so an
    // unknown handle reports kInvalidHandle.
    if (subKey.empty())
        return RegStatus::kInvalidParameter;
    auto r = t->store->deleteKey(join(t->path, nameIn(subKey, cs)));
    // statusOf rather than keyStatus, because here NotFound concerns the named subkey and stays
    // kFileNotFound; a HasSubkeys error becomes kAccessDenied.
    return r ? RegStatus::kSuccess : statusOf(r.error());
}

RegStatus regDeleteTree(HKey parent, std::string_view subKey, Charset cs) {
    auto t = target(parent);
    if (!t)
        return t.error();
    if (subKey.empty())
        return RegStatus::kInvalidParameter;
    // Handles already open on keys below the deleted path stay in the table; later calls through
    // them that map errors with keyStatus report kKeyDeleted.
    auto r = t->store->deleteTree(join(t->path, nameIn(subKey, cs)));
    return r ? RegStatus::kSuccess : statusOf(r.error());
}

RegStatus regQueryInfoKey(HKey key, std::uint32_t* subkeys, std::uint32_t* values) {
    auto t = target(key);
    if (!t)
        return t.error();
    auto info = t->store->keyInfo(t->path);
    if (!info)
        return keyStatus(info.error());
    // Either output pointer may be null to skip that count.
    if (subkeys)
        *subkeys = info->subkeys;
    if (values)
        *values = info->values;
    return RegStatus::kSuccess;
}

}  // namespace vexa::win32
