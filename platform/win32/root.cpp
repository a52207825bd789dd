#include "platform/win32/root.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include "platform/base/ascii.h"

namespace vexa::win32 {
namespace fs = std::filesystem;

namespace {

fs::path absoluteNormal(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec)
        abs = p;
    return abs.lexically_normal();
}

}  // namespace

EnvLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr || *v == '\0')
            return std::nullopt;
        return std::string(v);
    };
}

EnvLookup fixedEnvironment(std::initializer_list<std::pair<const char*, const char*>> vars) {
    std::map<std::string, std::string, std::less<>> map;
    for (const auto& [k, v] : vars)
        map.emplace(k, v);
    return [map = std::move(map)](std::string_view name) -> std::optional<std::string> {
        auto it = map.find(name);
        if (it == map.end() || it->second.empty())
            return std::nullopt;
        return it->second;
    };
}

DirectoryProbe fileSystemProbe() {
    return [](const fs::path& p) {
        std::error_code ec;
        return fs::is_directory(p, ec);
    };
}

fs::path installedRootSubpath() {
#ifdef VEXA_INSTALLED_ROOT_SUBPATH
    return VEXA_INSTALLED_ROOT_SUBPATH;
#else
    return "var/lib/vexa/root";
#endif
}

fs::path resolveSystemRoot(const EnvLookup& env, const fs::path& modulePath,
                           const DirectoryProbe& exists) {
    if (auto root = env("VEXA_ROOT")) {
        fs::path p = absoluteNormal(*root);
        // "dir/" normalises to "dir/" with an empty file name; drop it.
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
            p = p.parent_path();
        return p;
    }
    fs::path module = absoluteNormal(modulePath);
    // A module inside a root: <root>/Windows/{System32,SysWOW64}/.../<file>.
    std::vector<fs::path> parts(module.begin(), module.end());
    for (size_t i = parts.size(); i-- > 1;) {
        if (i + 2 < parts.size() && equalsIgnoreCase(parts[i].string(), "Windows") &&
            (equalsIgnoreCase(parts[i + 1].string(), "System32") ||
             equalsIgnoreCase(parts[i + 1].string(), "SysWOW64"))) {
            fs::path root;
            for (size_t j = 0; j < i; ++j)
                root /= parts[j];
            return root;
        }
    }
    const fs::path buildRoot = (module.parent_path() / ".." / "root").lexically_normal();
    if (exists(buildRoot))
        return buildRoot;
    const fs::path installed = installedRootSubpath();
    for (fs::path dir = module.parent_path();; dir = dir.parent_path()) {
        if (exists(dir / installed))
            return (dir / installed).lexically_normal();
        if (dir == dir.root_path() || !dir.has_relative_path())
            break;
    }
    return buildRoot;
}

fs::path executablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path currentModulePath() {
    // Looked up once: a module does not move while it is loaded, and the lookup
    // takes the dynamic loader's lock, which a thread of a module that is being
    // unloaded must not wait for (the unloading holds it and may wait for that
    // thread).
    static const fs::path path = [] {
        Dl_info info{};
        link_map* map = nullptr;
        // The address of this function lies in whichever module this static
        // library was linked into. The main program's link map has an empty name.
        if (dladdr1(reinterpret_cast<const void*>(&currentModulePath), &info,
                    reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
            map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
            return absoluteNormal(map->l_name);
        }
        return executablePath();
    }();
    return path;
}

fs::path systemRoot() {
    return resolveSystemRoot(processEnvironment(), currentModulePath());
}

}  // namespace vexa::win32
