/*
 * Loads shared objects by platform-style module names through dlopen and wraps each handle in a
 * ModuleHandle value. loadLibrary sorts a name into one of three cases: a Linux absolute path, a
 * platform path with a directory, or a bare name. A bare name gets ".dll" when it has no
 * extension. It is then looked for among the objects already mapped (dl_iterate_phdr), then
 * case-insensitively in each search directory, and last by the dynamic loader. moduleHandle finds
 * an already-mapped object without keeping a reference. procAddress, moduleFileName and
 * freeLibrary work on the handle's native dlopen pointer.
 */
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/win32/files.h"

namespace vexa::win32 {
namespace fs = std::filesystem;

// As ModuleHandle's friend, this is the way the loaders here reach its private constructor.
class ModuleAccess {
public:
    static ModuleHandle make(void* dl) { return ModuleHandle(dl); }
};

namespace {

// The platform adds ".dll" to a file name without extension; a trailing dot
// means "no extension" and is dropped.
std::string withExtension(std::string_view name) {
    std::string n(name);
    if (!n.empty() && n.back() == '.') {
        n.pop_back();
        return n;
    }
    // Only a dot after the last separator counts as an extension: "C:\\a.b\\vexa" becomes
    // "C:\\a.b\\vexa.dll", while "vexa.dll" is left as it is.
    size_t base = n.find_last_of("\\/:");
    base = base == std::string::npos ? 0 : base + 1;
    if (n.find('.', base) == std::string::npos)
        n += ".dll";
    return n;
}

// The entry of `dir` named `name` ignoring ASCII case (the exact name first).
std::optional<fs::path> findInDirectory(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec))
        return dir / name;
    // The exact spelling is tried first so that the common case needs no scan. Among
    // case-insensitive matches the lexicographically smallest name wins, so the choice between
    // "Vexa.dll" and "VEXA.DLL" does not depend on listing order. A listing error, such as a
    // missing directory, ends the scan.
    std::optional<std::string> best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (equalsIgnoreCase(entry, name) && (!best || entry < *best) &&
            fs::is_regular_file(it->path(), ec)) {
            best = entry;
        }
    }
    if (!best)
        return std::nullopt;
    return dir / *best;
}

Result<ModuleHandle, Error> openFile(const fs::path& file) {
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here; RTLD_LOCAL keeps
    // the object's symbols out of later global lookups. Any dlopen failure becomes kBadFormat.
    void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr)
        return Err{Error::kBadFormat};
    return ModuleAccess::make(dl);
}

struct LoadedSearch {
    std::string name;
    std::optional<std::string> path;
};

// Callback for dl_iterate_phdr. Entries without a name are skipped. A case-insensitive match on
// the file-name part records the full path and returns 1, which stops the walk.
int visitLoaded(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<LoadedSearch*>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0')
        return 0;
    fs::path p(info->dlpi_name);
    if (equalsIgnoreCase(p.filename().string(), search->name)) {
        search->path = info->dlpi_name;
        return 1;
    }
    return 0;
}

}  // namespace

std::vector<fs::path> moduleSearchPath(const EnvLookup& env, const fs::path& programDir,
                                       const fs::path& root) {
    std::vector<fs::path> dirs;
    if (!programDir.empty())
        dirs.push_back(programDir);
    if (auto system = PathTranslator(root).toLinux(systemDirectory()))
        dirs.push_back(*system);
    // Splits at ':' and drops empty fields: "/a::/b" adds only "/a" and "/b". The test pos <= size
    // lets the last field be read; after it, pos is size+1 and the loop ends.
    if (auto ld = env("LD_LIBRARY_PATH")) {
        size_t pos = 0;
        while (pos <= ld->size()) {
            size_t end = ld->find(':', pos);
            if (end == std::string::npos)
                end = ld->size();
            if (end > pos)
                dirs.emplace_back(ld->substr(pos, end - pos));
            pos = end + 1;
        }
    }
    return dirs;
}

std::vector<fs::path> moduleSearchPath() {
    return moduleSearchPath(processEnvironment(), executablePath().parent_path(), systemRoot());
}

Result<ModuleHandle, Error> loadLibrary(std::string_view name) {
    return loadLibrary(name, moduleSearchPath());
}

Result<ModuleHandle, Error> loadLibrary(std::string_view name,
                                        const std::vector<fs::path>& searchPath) {
    if (name.empty())
        return Err{Error::kInvalidParameter};
    // A leading '/' skips both path translation and the ".dll" rule.
    if (name.front() == '/')
        return openFile(fs::path(name));  // a Linux path as it is
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        // The extension rule is applied to the platform name before it is translated to a Linux
        // path.
        auto file = toLinuxPath(withExtension(name));
        if (!file)
            return Err{file.error()};
        std::error_code ec;
        if (!fs::is_regular_file(*file, ec))
            return Err{Error::kModNotFound};
        return openFile(*file);
    }
    std::string file = withExtension(name);
    // A module of that name already loaded is used again.
    LoadedSearch loaded{file, std::nullopt};
    // A match found here is opened by the mapped object's own path, so dlopen hands back the
    // object it already holds rather than a same-named file from another search directory.
    dl_iterate_phdr(&visitLoaded, &loaded);
    if (loaded.path)
        return openFile(*loaded.path);
    for (const fs::path& dir : searchPath) {
        if (auto found = findInDirectory(dir, file))
            return openFile(*found);
    }
    // The name as given goes to the dynamic loader's own search, which compares names
    // case-sensitively.
    if (void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
        return ModuleAccess::make(dl);
    return Err{Error::kModNotFound};
}

std::optional<ModuleHandle> moduleHandle(std::string_view name) {
    if (name.empty()) {
        // A null file name makes dlopen return the main program's handle.
        void* self = ::dlopen(nullptr, RTLD_NOW);
        if (self == nullptr)
            return std::nullopt;
        ::dlclose(self);  // the program stays loaded; no reference is kept
        return ModuleAccess::make(self);
    }
    // Only the file-name part of `name` is compared, after the ".dll" rule, so "C:\\x\\Vexa" and
    // "vexa.dll" look for the same object.
    LoadedSearch loaded{withExtension(fs::path(std::string(name)).filename().string()),
                        std::nullopt};
    dl_iterate_phdr(&visitLoaded, &loaded);
    if (!loaded.path)
        return std::nullopt;
    // RTLD_NOLOAD never loads anything; it only returns the handle of an object already mapped.
    void* dl = ::dlopen(loaded.path->c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl == nullptr)
        return std::nullopt;
    ::dlclose(dl);  // balances RTLD_NOLOAD's reference; the module stays loaded
    return ModuleAccess::make(dl);
}

Result<void*, Error> procAddress(ModuleHandle module, std::string_view symbol) {
    if (!module.valid())
        return Err{Error::kInvalidHandle};
    void* p = ::dlsym(module.native(), std::string(symbol).c_str());
    if (p == nullptr)
        return Err{Error::kProcNotFound};
    return p;
}

Result<fs::path, Error> moduleFileName(ModuleHandle module) {
    if (!module.valid())
        return Err{Error::kInvalidHandle};
    link_map* map = nullptr;
    // The link map gives the path the loader recorded. The main program's entry has an empty name,
    // hence the executablePath fallback.
    if (::dlinfo(module.native(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return Err{Error::kInvalidHandle};
    }
    if (map->l_name == nullptr || map->l_name[0] == '\0')
        return executablePath();
    return fs::path(map->l_name);
}

Status<Error> freeLibrary(ModuleHandle module) {
    // dlclose is called only for a valid handle; a nonzero return from it is reported the same way
    // as an invalid handle.
    if (!module.valid() || ::dlclose(module.native()) != 0)
        return Err{Error::kInvalidHandle};
    return {};
}

}  // namespace vexa::win32
