// The registry store: the machine's registry (the HKEY_LOCAL_MACHINE tree) kept in
// one SQLite database file, <root>/registry.db, shared by the device host (kernel
// side) and every application process (user side) at the same time.
//
// Contracts that hold for every call:
// - Key paths are relative to HKEY_LOCAL_MACHINE, components separated by single
//   backslashes: "SYSTEM\CurrentControlSet\Control\Class\{...}\0000". The empty
//   path names the root itself. One trailing backslash is ignored; a leading
//   backslash, an empty component, a component longer than kMaxKeyNameLength
//   characters, more than kMaxKeyDepth components or a NUL character is
//   InvalidArgument.
// - Key and value names are case-insensitive and case-preserving: a name is stored
//   as first written; later calls may use any case (ASCII letters fold). A value
//   set again under a differently cased name keeps its first spelling.
// - Subkeys enumerate in name order, compared case-insensitively (names folded to
//   upper case, then by UTF-8 bytes). Values enumerate in creation order; setting
//   an existing value keeps its place.
// - Every write is one transaction: after a crash of any process at any moment a
//   key is either wholly there (with all of its values as last committed) or not.
// - Text is UTF-8. Names and data reach SQLite only as bound parameters.
// - A Store is one connection with its cached statements. It may be used from any
//   number of threads (calls are serialised inside); any number of Stores in any
//   number of processes may use the same database at once. A call that finds the
//   database locked by another writer waits and retries (about 20 s in all)
//   before it reports Busy.
// - Nothing throws; failures are Error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace vexa::registry {

// File name of the database inside the system root.
inline constexpr const char* kDatabaseName = "registry.db";

// Longest key name component and longest value name, in characters (UTF-8 bytes
// are not counted; code points are).
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Deepest key: components of a key path below the root.
inline constexpr std::size_t kMaxKeyDepth = 512;

enum class Error : std::uint8_t {
    NotFound = 1,     // the key (or, for value calls, the value) does not exist
    NoMoreItems,      // enumeration index past the last subkey or value
    InvalidArgument,  // malformed path or name, root used where a real key is needed
    HasSubkeys,       // deleteKey on a key that still has subkeys
    Busy,             // the database stayed locked by other writers past the wait
    Io,               // the database file cannot be opened, read or written
};

// Short English name of an error, for messages ("not found", ...).
const char* errorText(Error e);

// Value kinds, numbered as on the platform (REG_SZ, REG_BINARY, REG_DWORD).
enum class ValueType : std::uint32_t {
    Sz = 1,
    Binary = 3,
    Dword = 4,
};

// One value's data. Only the member that belongs to `type` is meaningful; the
// others stay empty/zero (the factories keep it so, and equality relies on it).
struct Value {
    ValueType type = ValueType::Sz;
    std::string text;                 // Sz: UTF-8, without a terminating NUL
    std::uint32_t number = 0;         // Dword
    std::vector<std::uint8_t> bytes;  // Binary

    static Value sz(std::string s);
    static Value dword(std::uint32_t n);
    static Value binary(std::vector<std::uint8_t> b);

    bool operator==(const Value&) const = default;
};

struct NamedValue {
    std::string name;  // as first written; "" is the key's default value
    Value value;

    bool operator==(const NamedValue&) const = default;
};

enum class Disposition : std::uint8_t {
    Created,  // the key did not exist and was created
    Existed,  // the key was already there; nothing changed
};

// One subkey with all of its values (creation order).
struct KeyValues {
    std::string name;
    std::vector<NamedValue> values;

    bool operator==(const KeyValues&) const = default;
};

// Counts of a key's direct subkeys and values.
struct KeyInfo {
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
};

class Store {
public:
    // Opens the registry of the system root `root` (a directory that must exist):
    // <root>/registry.db. A root without a database gets a new, empty one (only
    // the root key), which is how a freshly installed system starts. Concurrent
    // first opens from several processes are safe. Errors: NotFound (no such
    // directory), Busy, Io.
    static Result<Store, Error> open(const std::filesystem::path& root);

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the key and any missing parents in one transaction. Reports whether
    // the key itself was created. The root ("") reports Existed.
    Result<Disposition, Error> createKey(std::string_view path);

    // Creates the key (and missing parents) when needed and sets all `values` in
    // it, in one transaction: readers in other processes and a crash at any
    // moment see either none of it or all of it. Same rules per value as
    // setValue; an invalid one fails the whole call before anything is written.
    Result<Disposition, Error> writeKey(std::string_view path,
                                        const std::vector<NamedValue>& values);

    // Whether the key exists. Errors only for a malformed path, Busy or Io.
    Result<bool, Error> keyExists(std::string_view path);

    Result<KeyInfo, Error> keyInfo(std::string_view path);

    // Name of the index-th subkey in name order. NoMoreItems when index is at or
    // past the count; NotFound when the key itself is missing.
    Result<std::string, Error> enumKey(std::string_view path, std::uint32_t index);

    // All subkey names in name order.
    Result<std::vector<std::string>, Error> listSubkeys(std::string_view path);

    // NotFound when the key or the value is missing.
    Result<Value, Error> queryValue(std::string_view path, std::string_view name);

    // The index-th value in creation order. NoMoreItems past the end; NotFound
    // when the key is missing.
    Result<NamedValue, Error> enumValue(std::string_view path, std::uint32_t index);

    // All values in creation order.
    Result<std::vector<NamedValue>, Error> listValues(std::string_view path);

    // Every direct subkey of the key in name order with all of its values, read in
    // one transaction (one consistent view, whatever other processes write).
    // NotFound when the key is missing.
    Result<std::vector<KeyValues>, Error> readSubkeys(std::string_view path);

    // A number that changes whenever another connection (of this process or any
    // other) committed a change since it was last taken; this store's own writes do
    // not change it. For caches that keep up with their own writes. Busy or Io when
    // it cannot be read.
    Result<std::uint64_t, Error> othersChangeStamp();

    // Creates or replaces a value of an existing key (NotFound otherwise; the
    // root may hold values). A value name longer than kMaxValueNameLength or
    // holding NUL is InvalidArgument; so is a ValueType outside the enum.
    Status<Error> setValue(std::string_view path, std::string_view name, const Value& value);

    // Creates or replaces `values` of an existing key in one transaction (NotFound
    // otherwise): the values are written all or none. Same rules per value as
    // setValue; an invalid one fails the whole call before anything is written.
    Status<Error> setValues(std::string_view path, const std::vector<NamedValue>& values);

    // NotFound when the key or the value is missing.
    Status<Error> deleteValue(std::string_view path, std::string_view name);

    // Deletes a key that has no subkeys, with its values (the platform's rule).
    // HasSubkeys when it still has some; NotFound when missing; the root is
    // InvalidArgument.
    Status<Error> deleteKey(std::string_view path);

    // Deletes a key with everything below it, in one transaction. For tools.
    Status<Error> deleteTree(std::string_view path);

    // Path of the database file this store uses.
    const std::filesystem::path& databasePath() const;

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::registry
