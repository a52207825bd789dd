// The registry as application processes see it: the predefined root
// HKEY_LOCAL_MACHINE, key handles, and the value calls of the platform, on the
// machine's registry store (<root>/registry.db). Used by the library, the tools
// and the property page.
//
// Contracts:
// - Every call returns a RegStatus numbered as the platform's error codes and
//   throws nothing. Calls are thread-safe; a key handle may be used from any thread.
// - The registry of the system root given to regUseRoot is used; before any such
//   call, the first registry call opens the one of systemRoot() (VEXA_ROOT, else
//   the root next to the module). A child made by fork opens its own connection
//   at its first call; handles inherited from the parent stay valid.
// - A key handle names a key by its path: a key deleted behind an open handle
//   makes calls on that handle fail with kKeyDeleted (a key created again under
//   the same name is seen again). Closing a handle twice gives kInvalidHandle.
// - Names and text are converted by `Charset`: kUtf8 (this system's own text),
//   kNarrow (the process's narrow encoding, the platform's "A" functions) or kWide
//   (text value data as UTF-16LE, the platform's "W" functions; names stay UTF-8
//   there, but their sizes are counted in UTF-16 units). Text value data always
//   ends with one NUL character of the charset when read; when written it is cut
//   at its first NUL character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace vexa::win32 {

enum class RegStatus : std::uint32_t {
    kSuccess = 0,
    kFileNotFound = 2,       // no such key or value
    kAccessDenied = 5,       // regDeleteKey on a key that still has subkeys
    kInvalidHandle = 6,      // not an open key handle
    kInvalidParameter = 87,  // malformed path or name, unknown value type, bad size
    kBusy = 170,             // the registry stayed locked by other processes
    kMoreData = 234,         // the caller's buffer is too small
    kNoMoreItems = 259,      // enumeration index past the end
    kRegistryIoFailed = 1016,
    kKeyDeleted = 1018,  // the handle's key was deleted
};

// Short English name ("file not found", ...), for messages and test output.
const char* regStatusName(RegStatus s);

// A key handle. kHkeyLocalMachine is predefined and needs no opening or closing.
enum class HKey : std::uintptr_t {};
inline constexpr HKey kNoKey = HKey{0};
inline constexpr HKey kHkeyLocalMachine = HKey{0x80000002u};

// Value types, numbered as on the platform; the registry holds no others.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

enum class Charset : std::uint8_t { kUtf8, kNarrow, kWide };

// Uses the registry of system root `root` from now on (opening it, and creating its
// database when missing). Open handles keep their keys' paths. kFileNotFound when
// the directory does not exist.
Status<RegStatus> regUseRoot(const std::filesystem::path& root);

// Closes the process's registry: its store and every open key handle. The next
// registry call opens it afresh. For a module that is being unloaded: no other
// thread may be inside a registry call meanwhile.
void regCloseProcessRegistry();

// Opens parent\subKey ("" opens the parent again). `*result` is set on success only.
RegStatus regOpenKey(HKey parent, std::string_view subKey, HKey* result,
                     Charset cs = Charset::kUtf8);

// Opens parent\subKey, creating it and missing keys above it. `*created` (when not
// null) tells whether the key itself was created.
RegStatus regCreateKey(HKey parent, std::string_view subKey, HKey* result, bool* created = nullptr,
                       Charset cs = Charset::kUtf8);

RegStatus regCloseKey(HKey key);

// Name of the index-th subkey (in case-insensitive name order) into `name`. It must
// fit into `maxChars` characters with its terminating NUL, or kMoreData (and `name`
// is left as it was). kNoMoreItems past the last subkey.
RegStatus regEnumKey(HKey key, std::uint32_t index, std::size_t maxChars, std::string& name,
                     Charset cs = Charset::kUtf8);

// The platform's query: `*type` (when not null) gets the value type. With `data`
// null, `*bytes` (when not null) gets the size of the data. With `data` given,
// `*bytes` is the buffer size on entry and the data size on return; a buffer too
// small gives kMoreData with the needed size in `*bytes` and nothing in `data`.
// Text data includes its terminating NUL; 32-bit numbers are 4 bytes little-endian.
RegStatus regQueryValue(HKey key, std::string_view name, std::uint32_t* type, void* data,
                        std::uint32_t* bytes, Charset cs = Charset::kUtf8);

// One subkey with its values, as regReadSubkeys gives them.
struct RegSubkey {
    std::string name;  // in the charset asked for
    struct Value {
        std::string name;  // in the charset asked for
        std::uint32_t type;
        std::string data;  // the bytes regQueryValue gives
    };
    std::vector<Value> values;  // creation order
};

// Every subkey of the key (name order) with all of its values, read in one
// transaction: one consistent view of the key, and one call instead of one per
// subkey and value.
RegStatus regReadSubkeys(HKey key, std::vector<RegSubkey>& subkeys, Charset cs = Charset::kUtf8);
// The index-th value of the key, in the order the values were created: its name
// into `name` (it must fit into `maxNameChars` characters with its terminating
// NUL, or kMoreData and nothing is returned), its type and data as regQueryValue
// gives them (a data buffer too small: kMoreData, the needed size in `*bytes`,
// the name returned). kNoMoreItems past the last value.
RegStatus regEnumValue(HKey key, std::uint32_t index, std::size_t maxNameChars, std::string& name,
                       std::uint32_t* type, void* data, std::uint32_t* bytes,
                       Charset cs = Charset::kUtf8);

// Creates or replaces a value. kRegDword needs exactly 4 bytes; other types than
// the three above are kInvalidParameter.
RegStatus regSetValue(HKey key, std::string_view name, std::uint32_t type, const void* data,
                      std::uint32_t bytes, Charset cs = Charset::kUtf8);

RegStatus regDeleteValue(HKey key, std::string_view name, Charset cs = Charset::kUtf8);

// Deletes parent\subKey with its values when it has no subkeys (kAccessDenied
// otherwise), as the platform does.
RegStatus regDeleteKey(HKey parent, std::string_view subKey, Charset cs = Charset::kUtf8);

// Deletes parent\subKey with everything below it (for tools).
RegStatus regDeleteTree(HKey parent, std::string_view subKey, Charset cs = Charset::kUtf8);

// Numbers of direct subkeys and values (either pointer may be null).
RegStatus regQueryInfoKey(HKey key, std::uint32_t* subkeys, std::uint32_t* values);

}  // namespace vexa::win32
