// Loading of modules (shared objects) by file name, the platform's way.
//
// A bare file name ("VEXA.DLL", "vexa.dll", "vexa") is searched, with the
// letter case ignored, in: the program's directory, the system directory of
// the root (<root>/Windows/System32), the directories of LD_LIBRARY_PATH; as
// a last resort the name goes to the dynamic loader's own search. A name
// without extension gets ".dll". A name with a directory is a platform path
// (see files.h) and is loaded from exactly there.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/error.h"
#include "platform/win32/root.h"

namespace vexa::win32 {

// A loaded module. A plain value like the platform's module handle: each
// successful loadLibrary must be balanced by one freeLibrary.
class ModuleHandle {
public:
    ModuleHandle() = default;
    bool valid() const { return dl_ != nullptr; }
    void* native() const { return dl_; }
    friend bool operator==(const ModuleHandle&, const ModuleHandle&) = default;

private:
    friend class ModuleAccess;
    explicit ModuleHandle(void* dl) : dl_(dl) {}
    void* dl_ = nullptr;
};

// The directories searched for a bare name, in order, for this environment.
std::vector<std::filesystem::path> moduleSearchPath(const EnvLookup& env,
                                                    const std::filesystem::path& programDir,
                                                    const std::filesystem::path& root);
// ... for this process: program directory, system root, LD_LIBRARY_PATH.
std::vector<std::filesystem::path> moduleSearchPath();

// Errors: kModNotFound (no file found, or the loader refused it — the loader's
// message is not kept), kInvalidName.
Result<ModuleHandle, Error> loadLibrary(std::string_view name);
Result<ModuleHandle, Error> loadLibrary(std::string_view name,
                                        const std::vector<std::filesystem::path>& searchPath);

// The module of that file name already loaded in this process (compared by
// file name, case-insensitively, with ".dll" added as above); no reference is
// taken. An empty name gives the program itself.
std::optional<ModuleHandle> moduleHandle(std::string_view name);

// Address of an exported symbol; kProcNotFound when there is none.
Result<void*, Error> procAddress(ModuleHandle module, std::string_view symbol);

// The file the module was loaded from; kInvalidHandle for an invalid handle.
Result<std::filesystem::path, Error> moduleFileName(ModuleHandle module);

// Drops one reference. kInvalidHandle for an invalid handle.
Status<Error> freeLibrary(ModuleHandle module);

}  // namespace vexa::win32
