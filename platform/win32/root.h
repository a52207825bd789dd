// The system root: the directory that plays the system drive C:. Every user-mode
// service that names a file of the system goes through systemRoot().
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::win32 {

// Looks up an environment variable; an unset variable gives nullopt. Services
// that depend on the environment take one of these so tests can inject values.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The real process environment (getenv). An empty value counts as unset.
EnvLookup processEnvironment();

// A fixed environment, for tests: the map's entries are the only variables set.
EnvLookup fixedEnvironment(std::initializer_list<std::pair<const char*, const char*>> vars);

// The root for a module at `modulePath` (an executable or shared object):
//   - VEXA_ROOT when set (made absolute against the current directory);
//   - a module inside a root, <root>/Windows/System32/.../<file> (or SysWOW64), gives that root;
//   - otherwise <module dir>/../root (build/bin/x -> build/root).
// The result is absolute and lexically normal; it need not exist.
std::filesystem::path resolveSystemRoot(const EnvLookup& env,
                                        const std::filesystem::path& modulePath);

// Path of the module (executable or shared object) that this library is linked
// into, found with dladdr; the executable's path when that fails.
std::filesystem::path currentModulePath();

// Path of the running executable.
std::filesystem::path executablePath();

// resolveSystemRoot(processEnvironment(), currentModulePath()). Not cached, so
// a change of VEXA_ROOT takes effect at the next call. Thread-safe as long as
// no thread changes the environment at the same time.
std::filesystem::path systemRoot();

}  // namespace vexa::win32
