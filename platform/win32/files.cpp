#include "platform/win32/files.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/win32/root.h"

namespace vexa::win32 {
namespace fs = std::filesystem;

namespace {

// A parsed absolute platform path: drive letter (upper case) and components
// without ".", ".." or empty ones.
struct PlatformPath {
    char drive = 0;
    std::vector<std::string> parts;
};

bool validComponent(std::string_view c) {
    for (char ch : c) {
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || ch == '<' || ch == '>' || ch == '"' || ch == '|' || ch == '?' ||
            ch == '*' || ch == ':') {
            return false;
        }
    }
    return true;
}

// Appends the components of `rest` (separators already backslashes) to `out`.
// ".." removes the last component but never goes above the drive's root.
bool appendComponents(std::string_view rest, std::vector<std::string>& out) {
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = rest.find('\\', pos);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view c = rest.substr(pos, end - pos);
        pos = end + 1;
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        if (!validComponent(c))
            return false;
        out.emplace_back(c);
    }
    return true;
}

std::string withBackslashes(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

bool hasDrive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Parses an absolute platform path ("X:\..."); nullopt when it is not one.
std::optional<PlatformPath> parseAbsolute(std::string_view path) {
    std::string p = withBackslashes(path);
    if (!hasDrive(p) || p.size() < 3 || p[2] != '\\')
        return std::nullopt;
    PlatformPath out;
    out.drive = upperAscii(p[0]);
    if (!appendComponents(std::string_view(p).substr(3), out.parts))
        return std::nullopt;
    return out;
}

// The entry of `dir` whose name equals `name` ignoring ASCII case: the exact
// name when it exists, else the smallest matching name, else nullopt.
std::optional<std::string> matchEntry(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec)
        return name;
    std::optional<std::string> best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (equalsIgnoreCase(entry, name) && (!best || entry < *best))
            best = entry;
    }
    return best;
}

// The folders of System32 that the redirector leaves in place, as component lists.
const std::vector<std::vector<std::string_view>> kNotRedirected = {
    {"catroot"}, {"catroot2"}, {"driverstore"}, {"drivers", "etc"}, {"logfiles"}, {"spool"},
};

// Applies the redirector to the components of a C: path.
void redirect(std::vector<std::string>& parts) {
    if (parts.size() < 2 || !equalsIgnoreCase(parts[0], "Windows"))
        return;
    if (equalsIgnoreCase(parts[1], "Sysnative")) {
        parts[1] = "System32";
        return;
    }
    if (!equalsIgnoreCase(parts[1], "System32"))
        return;
    for (const auto& kept : kNotRedirected) {
        if (parts.size() >= 2 + kept.size() &&
            std::equal(
                kept.begin(), kept.end(), parts.begin() + 2,
                [](std::string_view a, const std::string& b) { return equalsIgnoreCase(a, b); })) {
            return;
        }
    }
    parts[1] = "SysWOW64";
}

}  // namespace

std::string systemDirectory() {
    return "C:\\Windows\\System32";
}
std::string windowsDirectory() {
    return "C:\\Windows";
}

PathTranslator::PathTranslator(fs::path root, FileSystemView view) : view_(view) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    root_ = (ec ? root : abs).lexically_normal();
    if (!root_.has_filename() && root_ != root_.root_path())
        root_ = root_.parent_path();
}

Result<fs::path, Error> PathTranslator::toLinux(std::string_view path,
                                                std::string_view currentDirectory) const {
    std::string p = withBackslashes(path);
    if (p.empty())
        return Err{Error::kInvalidName};
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\')
        return Err{Error::kInvalidName};

    PlatformPath target;
    std::string_view rest = p;
    if (hasDrive(p) && p.size() >= 3 && p[2] == '\\') {
        target.drive = upperAscii(p[0]);
        rest = rest.substr(3);
    } else {
        // Relative to the current directory (or its drive's root).
        auto cwd = parseAbsolute(currentDirectory);
        if (hasDrive(p)) {
            target.drive = upperAscii(p[0]);
            rest = rest.substr(2);
            if (cwd && cwd->drive == target.drive)
                target.parts = cwd->parts;
        } else {
            if (!cwd)
                return Err{Error::kPathNotFound};
            target.drive = cwd->drive;
            if (p[0] == '\\') {
                rest = rest.substr(1);
            } else {
                target.parts = cwd->parts;
            }
        }
    }
    if (target.drive != 'C' && target.drive != 'Z')
        return Err{Error::kInvalidDrive};
    if (!appendComponents(rest, target.parts))
        return Err{Error::kInvalidName};
    if (target.drive == 'C' && view_ == FileSystemView::kRedirected)
        redirect(target.parts);

    fs::path cur = target.drive == 'C' ? root_ : fs::path("/");
    bool matching = true;  // stops once a component matches nothing
    for (const std::string& part : target.parts) {
        if (matching) {
            if (auto found = matchEntry(cur, part)) {
                cur /= *found;
                continue;
            }
            matching = false;
        }
        cur /= part;
    }
    return cur;
}

std::string PathTranslator::toPlatform(const fs::path& path) const {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec)
        abs = path;
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs != abs.root_path())
        abs = abs.parent_path();

    auto under = [](const fs::path& p, const fs::path& base) -> std::optional<fs::path> {
        auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
        if (b != base.end())
            return std::nullopt;
        fs::path rel;
        for (; pi != p.end(); ++pi)
            rel /= *pi;
        return rel;
    };
    auto join = [](std::string prefix, const fs::path& rel) {
        bool first = true;
        for (const auto& part : rel) {
            if (part.empty() || part == "/")
                continue;
            if (!first)
                prefix += '\\';
            prefix += part.string();
            first = false;
        }
        return prefix;
    };

    auto rel = under(abs, root_);
    if (!rel) {
        fs::path canonicalRoot = fs::weakly_canonical(root_, ec);
        fs::path canonicalPath = ec ? abs : fs::weakly_canonical(abs, ec);
        if (!ec)
            rel = under(canonicalPath, canonicalRoot);
    }
    if (rel)
        return join("C:\\", *rel);
    return join("Z:\\", abs.relative_path());
}

Result<std::string, Error> currentDirectory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return Err{Error::kPathNotFound};
    // The translation resolves the links of the root and of the directory when the
    // directory is not plainly under the root: kept per root and directory, so that
    // it is worked out once per process rather than at every call.
    struct Known {
        std::mutex lock;  // guards platform; a leaf lock held for one lookup or insert
        std::map<std::string, std::string> platform;  // by view, root and directory
    };
    // A static of the module it is linked into: freed when that module is unloaded
    // (the library's unload waits for its threads first) or the process ends.
    static Known knownPaths;
    Known* const known = &knownPaths;
    const FileSystemView view = threadFileSystemView();
    const fs::path root = systemRoot();
    std::string key =
        std::to_string(static_cast<int>(view)) + '\0' + root.string() + '\0' + cwd.string();
    {
        std::lock_guard guard(known->lock);
        if (auto it = known->platform.find(key); it != known->platform.end())
            return it->second;
    }
    std::string platform = PathTranslator(root, view).toPlatform(cwd);
    std::lock_guard guard(known->lock);
    if (known->platform.size() > 64)
        known->platform.clear();  // a process that wanders through many directories
    known->platform.emplace(std::move(key), platform);
    return platform;
}

Result<fs::path, Error> toLinuxPath(std::string_view path) {
    PathTranslator paths(systemRoot());
    auto cwd = currentDirectory();
    return paths.toLinux(path, cwd ? std::string_view(*cwd) : std::string_view());
}

std::string toPlatformPath(const fs::path& path) {
    return PathTranslator(systemRoot()).toPlatform(path);
}

Result<FindData, Error> findFirstFile(const PathTranslator& paths, std::string_view path,
                                      std::string_view currentDirectory) {
    if (path.find_first_of("*?") != std::string_view::npos)
        return Err{Error::kInvalidName};
    auto native = paths.toLinux(path, currentDirectory);
    if (!native)
        return Err{native.error()};
    std::error_code ec;
    fs::file_status st = fs::status(*native, ec);
    if (ec || !fs::exists(st)) {
        fs::path parent = native->parent_path();
        return Err{fs::is_directory(parent, ec) ? Error::kFileNotFound : Error::kPathNotFound};
    }
    FindData data;
    data.name = native->filename().string();
    data.directory = fs::is_directory(st);
    if (fs::is_regular_file(st))
        data.size = fs::file_size(*native, ec);
    return data;
}

Result<FindData, Error> findFirstFile(std::string_view path) {
    auto cwd = currentDirectory();
    return findFirstFile(PathTranslator(systemRoot()), path,
                         cwd ? std::string_view(*cwd) : std::string_view());
}

bool fileExists(std::string_view path) {
    auto found = findFirstFile(path);
    return found && !found->directory;
}

}  // namespace vexa::win32
