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

// Tells whether a directory exists; the file system's answer by default, a fixed
// one in tests.
using DirectoryProbe = std::function<bool(const std::filesystem::path&)>;
DirectoryProbe fileSystemProbe();

// Where an installed system keeps its root, relative to the installation's prefix
// (<prefix>/var/lib/vexa/root; /usr installs into /var/lib/vexa/root).
std::filesystem::path installedRootSubpath();

// The root for a module at `modulePath` (an executable or shared object):
//   - VEXA_ROOT when set (made absolute against the current directory);
//   - a module inside a root, <root>/Windows/System32/.../<file> (or SysWOW64), gives that root;
//   - a module of a build tree, whose <module dir>/../root exists (build/bin/x -> build/root);
//   - an installed module: the first ancestor A of its directory, nearest first, with
//     A/installedRootSubpath() present (/usr/bin/qor -> /var/lib/vexa/root,
//     /opt/vexa/lib/x86_64-linux-gnu/libvexa.so.1 -> /opt/vexa/var/lib/vexa/root);
//   - otherwise <module dir>/../root, which does not exist: the caller's open fails there.
// The result is absolute and lexically normal.
std::filesystem::path resolveSystemRoot(const EnvLookup& env,
                                        const std::filesystem::path& modulePath,
                                        const DirectoryProbe& exists = fileSystemProbe());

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
