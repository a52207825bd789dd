// vexa-reg: reads and changes the registry of a system root from the command line.
//
//   vexa-reg [--root DIR] query KEY [VALUE]
//   vexa-reg [--root DIR] set KEY VALUE sz|dword|binary DATA
//   vexa-reg [--root DIR] delete KEY [VALUE]
//   vexa-reg [--root DIR] export KEY
//
// KEY is HKLM\... or HKEY_LOCAL_MACHINE\... (any case). "set" creates the key when
// missing; "delete KEY" removes the key with everything below it. Exit codes:
// 0 done, 1 key or value missing, 2 bad usage, 3 the registry could not be used.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/registry/registry_store.h"
#include "platform/win32/root.h"

namespace {

using vexa::equalsIgnoreCase;
using vexa::hexDigit;
using vexa::registry::Error;
using vexa::registry::NamedValue;
using vexa::registry::Store;
using vexa::registry::Value;
using vexa::registry::ValueType;

// failure() maps store errors onto these codes: NotFound to kMissing, InvalidArgument to kUsage,
// anything else to kFailed.
constexpr int kDone = 0;
constexpr int kMissing = 1;
constexpr int kUsage = 2;
constexpr int kFailed = 3;

constexpr const char* kUsageText =
    "usage: vexa-reg [--root DIR] query KEY [VALUE]\n"
    "       vexa-reg [--root DIR] set KEY VALUE sz|dword|binary DATA\n"
    "       vexa-reg [--root DIR] delete KEY [VALUE]\n"
    "       vexa-reg [--root DIR] export KEY\n"
    "KEY: HKLM\\path or HKEY_LOCAL_MACHINE\\path. dword DATA: decimal or 0x hex;\n"
    "binary DATA: hex bytes, optionally separated by commas or blanks.\n"
    "\n"
    "Queries and changes the registry of a system root (ROOT/registry.db): the\n"
    "boards' device names, settings and the rest the host and the library keep.\n"
    "The root: --root, else $VEXA_ROOT, else the build tree's or the\n"
    "installation's root.\n";

// Prints the reason, then the whole usage text, on stderr and returns kUsage, so callers can
// return its result directly as the exit code.
int usage(const char* why) {
    std::fprintf(stderr, "vexa-reg: %s\n%s", why, kUsageText);
    return kUsage;
}

// "HKLM\a\b" -> "a\b"; false when the key is not under HKEY_LOCAL_MACHINE.
bool machinePath(std::string_view key, std::string& path) {
    // With no backslash, slash is npos and substr(0, npos) takes the whole key, so "HKLM" alone
    // gives an empty path (the root itself), "hklm\a\b" gives "a\b", and "HKLMX\a" is refused.
    std::size_t slash = key.find('\\');
    std::string_view hive = key.substr(0, slash);
    if (!equalsIgnoreCase(hive, "HKLM") && !equalsIgnoreCase(hive, "HKEY_LOCAL_MACHINE")) {
        return false;
    }
    path = slash == std::string_view::npos ? std::string() : std::string(key.substr(slash + 1));
    return true;
}

// The reverse of machinePath, for messages; always the long hive name, so "HKLM\a" is shown as
// "HKEY_LOCAL_MACHINE\a".
std::string fullName(const std::string& path) {
    return path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + path;
}

// With the root's empty path the subkey stands alone, so no leading backslash appears.
std::string join(const std::string& path, const std::string& sub) {
    return path.empty() ? sub : path + "\\" + sub;
}

// The system root whose registry the command uses; set once in main.
std::string registryRoot;

// For an I/O error: what in the file system keeps this user from the database
// (the file, or its directory, where the store writes its journal), or empty.
std::string accessProblem() {
    // The database file is checked first, then the root directory; the first that exists but is
    // not readable and writable for the effective user is reported, and a path that stat cannot
    // find is skipped.
    const std::string db = registryRoot + "/" + vexa::registry::kDatabaseName;
    for (const std::string& path : {db, registryRoot}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0) {
            char mode[8];
            // Only the permission bits, as four octal digits, e.g. "0644".
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return " (permission denied: " + path + " belongs to uid " + std::to_string(st.st_uid) +
                   ", mode " + mode + "; you are uid " + std::to_string(::geteuid()) + ")";
        }
    }
    return {};
}

// Prints "vexa-reg: WHAT: error text", plus the permission hint for I/O errors, then returns the
// matching exit code.
int failure(Error e, const std::string& what) {
    std::fprintf(stderr, "vexa-reg: %s: %s%s\n", what.c_str(), vexa::registry::errorText(e),
                 e == Error::Io ? accessProblem().c_str() : "");
    if (e == Error::NotFound)
        return kMissing;
    if (e == Error::InvalidArgument)
        return kUsage;
    return kFailed;
}

// Two lowercase hex digits per byte with sep between them: {0x01, 0xab} with "," gives "01,ab"; no
// bytes gives an empty string.
std::string hexBytes(const std::vector<std::uint8_t>& b, const char* sep) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0)
            out += sep;
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

const char* typeName(ValueType t) {
    switch (t) {
        case ValueType::Sz:
            return "REG_SZ";
        case ValueType::Binary:
            return "REG_BINARY";
        case ValueType::Dword:
            return "REG_DWORD";
    }
    return "REG_UNKNOWN";
}

// One line per value, indented by four spaces: its name (or "(Default)" for the empty name), its
// type name and its data; a dword is shown as 0x hex, binary data as hex digits with no separator.
void printValue(const NamedValue& v) {
    std::string data;
    switch (v.value.type) {
        case ValueType::Sz:
            data = v.value.text;
            break;
        case ValueType::Dword: {
            char buf[16];
            // The widest case, 0xffffffff, is 10 characters plus NUL, within buf's 16.
            std::snprintf(buf, sizeof buf, "0x%x", v.value.number);
            data = buf;
            break;
        }
        case ValueType::Binary:
            data = hexBytes(v.value.bytes, "");
            break;
    }
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
                typeName(v.value.type), data.c_str());
}

// The values and subkeys of a key.
struct KeyListing {
    std::vector<NamedValue> values;
    std::vector<std::string> subkeys;
};

// kDone with `out` filled, or the exit code of the failure (reported).
int list(Store& store, const std::string& path, KeyListing& out) {
    // Values and subkeys come from two separate store calls; the first failure is reported and its
    // exit code returned, with `out` left untouched.
    auto values = store.listValues(path);
    if (!values)
        return failure(values.error(), fullName(path));
    auto subkeys = store.listSubkeys(path);
    if (!subkeys)
        return failure(subkeys.error(), fullName(path));
    out.values = std::move(*values);
    out.subkeys = std::move(*subkeys);
    return kDone;
}

int query(Store& store, const std::string& path, const char* valueName) {
    if (valueName) {
        // Listed rather than queried, to show the name as stored.
        auto values = store.listValues(path);
        if (!values)
            return failure(values.error(), fullName(path));
        for (const auto& v : *values) {
            // Names compare case-insensitively; the first match is printed.
            if (equalsIgnoreCase(v.name, valueName)) {
                std::printf("%s\n", fullName(path).c_str());
                printValue(v);
                return kDone;
            }
        }
        // No matching name is reported as a missing value, exit code 1.
        return failure(Error::NotFound, fullName(path) + " " + valueName);
    }
    KeyListing key;
    if (int rc = list(store, path, key); rc != kDone)
        return rc;
    std::printf("%s\n", fullName(path).c_str());
    for (const auto& v : key.values)
        printValue(v);
    // A blank line separates values from subkeys only when there are subkeys.
    if (!key.subkeys.empty())
        std::printf("\n");
    for (const auto& s : key.subkeys)
        std::printf("%s\n", fullName(join(path, s)).c_str());
    return kDone;
}

// Text in the registry editor's export form: backslash and quote escaped.
std::string quoted(const std::string& s) {
    // Each backslash and quote gets a backslash before it: C:\dir becomes "C:\\dir" with the
    // surrounding quotes.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Prints a "[full name]" header, one name=data line per value (the empty name as @), then a blank
// line, then recurses depth-first into each subkey in the order listSubkeys gives.
int exportKey(Store& store, const std::string& path) {
    KeyListing key;
    if (int rc = list(store, path, key); rc != kDone)
        return rc;
    std::printf("[%s]\n", fullName(path).c_str());
    for (const auto& v : key.values) {
        std::string name = v.name.empty() ? "@" : quoted(v.name);
        switch (v.value.type) {
            case ValueType::Sz:
                std::printf("%s=%s\n", name.c_str(), quoted(v.value.text).c_str());
                break;
            case ValueType::Dword:
                // Eight zero-padded hex digits: 26 gives dword:0000001a.
                std::printf("%s=dword:%08x\n", name.c_str(), v.value.number);
                break;
            case ValueType::Binary:
                std::printf("%s=hex:%s\n", name.c_str(), hexBytes(v.value.bytes, ",").c_str());
                break;
        }
    }
    std::printf("\n");
    for (const auto& s : key.subkeys) {
        // A subkey deleted by someone else meanwhile is simply left out.
        int rc = exportKey(store, join(path, s));
        // Any other failure ends the whole export with that exit code; the lines already printed
        // stay printed.
        if (rc != kDone && rc != kMissing)
            return rc;
    }
    return kDone;
}

// Decimal unless a 0x or 0X prefix is followed by at least one digit ("0x" alone fails as
// decimal). At most 10 digits keep the 64-bit sum from overflowing; above 0xFFFFFFFF is then
// refused, so "4294967296" fails and "0xFFFFFFFF" passes.
bool parseDword(std::string_view text, std::uint32_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t n = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        // Anything that is not a digit of the chosen base ends the parse with failure.
        if (d < 0 || d >= base) {
            return false;
        }
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (n > 0xFFFFFFFFu)
        return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// Commas and spaces are skipped anywhere; everything else must come as pairs of hex digits: "01,ab
// 02" gives three bytes, "1ab" fails because "b" is left alone, and empty text succeeds with no
// bytes.
bool parseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',' || text[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || hexDigit(text[i]) < 0 || hexDigit(text[i + 1]) < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
        i += 2;
    }
    return true;
}

// DATA is parsed by type before the path is checked, so a bad type or bad data is reported even
// when KEY is HKLM itself; the one value is then written through writeKey.
int set(Store& store, const std::string& path, const std::string& name, std::string_view type,
        const std::string& data) {
    Value value;
    if (type == "sz") {
        value = Value::sz(data);
    } else if (type == "dword") {
        std::uint32_t n = 0;
        if (!parseDword(data, n))
            return usage("dword DATA must be a 32-bit decimal or 0x hex number");
        value = Value::dword(n);
    } else if (type == "binary") {
        std::vector<std::uint8_t> bytes;
        if (!parseHex(data, bytes))
            return usage("binary DATA must be hex bytes");
        value = Value::binary(std::move(bytes));
    } else {
        return usage("the type must be sz, dword or binary");
    }
    // An empty path is HKLM itself, which holds no values here.
    if (path.empty())
        return usage("values are set in a key below HKLM");
    auto r = store.writeKey(path, {{name, value}});
    if (!r)
        return failure(r.error(), fullName(path) + " " + name);
    return kDone;
}

// With a value name only that value is deleted; without one, deleteTree removes the key with
// everything below it.
int remove(Store& store, const std::string& path, const char* valueName) {
    if (valueName) {
        auto r = store.deleteValue(path, valueName);
        return r ? kDone : failure(r.error(), fullName(path) + " " + valueName);
    }
    // An empty path would delete the whole registry, so it is refused.
    if (path.empty())
        return usage("HKLM itself cannot be deleted");
    auto r = store.deleteTree(path);
    return r ? kDone : failure(r.error(), fullName(path));
}

}  // namespace

// Arguments are an optional leading --root DIR, then command, KEY and the command's operands;
// every check on them runs before the store is opened, so bad usage never touches the registry.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help and -h count only as the sole argument.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsageText, stdout);
        return kDone;
    }
    std::filesystem::path root;
    bool haveRoot = false;
    // --root is recognised only in first position.
    if (!args.empty() && args[0] == "--root") {
        if (args.size() < 2)
            return usage("--root needs a directory");
        root = args[1];
        haveRoot = true;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2)
        return usage("missing command or key");
    const std::string& command = args[0];
    std::string path;
    if (!machinePath(args[1], path))
        return usage("KEY must start with HKLM\\ or HKEY_LOCAL_MACHINE\\");

    std::size_t want = 0;
    bool optionalValue = false;
    if (command == "query" || command == "delete") {
        want = 2;
        optionalValue = true;
    } else if (command == "set") {
        want = 5;
    } else if (command == "export") {
        want = 2;
    } else {
        return usage("unknown command");
    }
    // query and delete accept one extra argument, the value name; set needs exactly VALUE, type
    // and DATA; export takes nothing more.
    if (args.size() != want && !(optionalValue && args.size() == want + 1)) {
        return usage("wrong number of arguments");
    }

    // Without --root the root comes from VEXA_ROOT or from the executable's own path, through
    // resolveSystemRoot.
    if (!haveRoot) {
        root = vexa::win32::resolveSystemRoot(vexa::win32::processEnvironment(),
                                              vexa::win32::executablePath());
    }
    // Kept for accessProblem, which the I/O failure messages consult.
    registryRoot = root.string();
    auto store = Store::open(root);
    if (!store) {
        std::fprintf(stderr, "vexa-reg: cannot open the registry of %s: %s%s\n", root.c_str(),
                     vexa::registry::errorText(store.error()),
                     store.error() == Error::Io ? accessProblem().c_str() : "");
        return kFailed;
    }
    // Three arguments are possible only for query or delete with a value name; otherwise valueName
    // stays null.
    const char* valueName = optionalValue && args.size() == 3 ? args[2].c_str() : nullptr;
    if (command == "query")
        return query(*store, path, valueName);
    if (command == "delete")
        return remove(*store, path, valueName);
    if (command == "export")
        return exportKey(*store, path);
    // Only set is left: args[2], args[3] and args[4] are VALUE, the type and DATA.
    return set(*store, path, args[2], args[3], args[4]);
}
