/*
 * Resolves the library's exports at run time into function pointers owned by the caller.
 * libraryBindings and systemBindings build tables whose rows point at the pointer members of a
 * DiagLibrary or SystemFunctions. bindExports walks a table up to its empty end row, and
 * bindOneExport finds or loads each module and stores the export's address, or null, in the row's
 * slot. A table holds only the addresses of those members, so the structs must outlive every use
 * of the table.
 */
#include "VexaDiag/library_binding.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/module.h"

namespace vexa::diag {
namespace {

constexpr const char* kLibraryFile = "VEXA.DLL";
constexpr const char* kSystemFile = "KERNEL32.DLL";
constexpr const char* kFirstVersion = "1.00";

// Every row built here carries kFirstVersion, so every library export that fails to bind gets the
// version note. The static_assert guards setSlot, which copies exactly one pointer's worth of
// bytes into the slot.
template <class Fn>
BindingEntry row(const char* file, const char* name, Fn& slot) {
    static_assert(sizeof(Fn) == sizeof(void*));
    return BindingEntry{file, name, &slot, kFirstVersion};
}

void setSlot(const BindingEntry& entry, void* address) {
    // Copying the bytes rather than casting lets one untyped routine fill pointers of any function
    // type; row's static_assert keeps the two sizes equal.
    std::memcpy(entry.slot, &address, sizeof address);
}

std::string format(const char* pattern, const std::string& a, const std::string& b = {}) {
    // The first call only measures the text. The second writes into a string of that length, and
    // the extra byte is room for snprintf's terminator. A negative result yields an empty text,
    // and patterns with a single %s ignore b.
    const int size = std::snprintf(nullptr, 0, pattern, a.c_str(), b.c_str());
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, a.c_str(), b.c_str());
    return text;
}

// One row: the library's handle (loaded when not yet), then the export. On failure
// the slot becomes null and `message` is replaced.
bool bindOneExport(const BindingEntry& entry, bool japanese, std::string& message) {
    // A module the process already has is looked up first; loading it is the fallback.
    std::optional<win32::ModuleHandle> module = win32::moduleHandle(entry.libraryFile);
    if (!module) {
        auto loaded = win32::loadLibrary(entry.libraryFile);
        if (loaded) {
            module = *loaded;
        }
    }
    if (!module) {
        setSlot(entry, nullptr);
        message = japanese ? format("ファイルがありません。<%s>", entry.libraryFile)
                           : format("No file : %s", entry.libraryFile);
        return false;
    }
    auto address = win32::procAddress(*module, entry.exportName);
    if (address) {
        setSlot(entry, *address);
        return true;
    }
    setSlot(entry, nullptr);
    // The two languages name the library and the export in opposite order to suit each sentence,
    // so the argument order differs between them.
    message = japanese ? format("ライブラリ<%s>に関数<%s>がありません。", entry.libraryFile,
                                entry.exportName)
                       : format("Function <%s> is not included in DLL file <%s>", entry.exportName,
                                entry.libraryFile);
    // Only rows with a version text get the second line; the end rows carry an empty one but are
    // never bound.
    if (entry.versionText[0] != '\0') {
        message = japanese ? format("%s\nこの関数はバージョン %s からサポートされています。",
                                    message, entry.versionText)
                           : format("%s\nThis function is supported from Ver.%s", message,
                                    entry.versionText);
    }
    return false;
}

}  // namespace

std::vector<BindingEntry> libraryBindings(DiagLibrary& l) {
    const char* f = kLibraryFile;
    // f only shortens the rows; the last row, whose file name is empty, is the end marker
    // bindExports stops at.
    return {
        row(f, "QorInit", l.QorInit),
        row(f, "QorExit", l.QorExit),
        row(f, "QorResetDevice", l.QorResetDevice),
        row(f, "QorGetErrorString", l.QorGetErrorString),
        row(f, "QorQueryDeviceName", l.QorQueryDeviceName),
        row(f, "QorGetSlaveInfo", l.QorGetSlaveInfo),
        row(f, "QorReadData", l.QorReadData),
        row(f, "QorWriteData", l.QorWriteData),
        row(f, "QorEchoBackData", l.QorEchoBackData),
        row(f, "QorReadMultiData", l.QorReadMultiData),
        row(f, "QorWriteMultiData", l.QorWriteMultiData),
        row(f, "QorEchoBackMultiData", l.QorEchoBackMultiData),
        row(f, "QorGetErrorStatus", l.QorGetErrorStatus),
        row(f, "QorResetErrorStatus", l.QorResetErrorStatus),
        row(f, "QorNotifyInputChange", l.QorNotifyInputChange),
        row(f, "QorSetInputChangeCallBackProc", l.QorSetInputChangeCallBackProc),
        row(f, "QorNotifyErrorStatus", l.QorNotifyErrorStatus),
        row(f, "QorSetErrorStatusCallBackProc", l.QorSetErrorStatusCallBackProc),
        row(f, "QorWdtEnable", l.QorWdtEnable),
        row(f, "QorRemoteIdChange", l.QorRemoteIdChange),
        row(f, "QorSetInitMode", l.QorSetInitMode),
        row(f, "QorGetInitMode", l.QorGetInitMode),
        row(f, "QorWriteSlaveParam", l.QorWriteSlaveParam),
        row(f, "QorReadSlaveParam", l.QorReadSlaveParam),
        row(f, "QorReadRawData", l.QorReadRawData),
        row(f, "QorEchoBackRawData", l.QorEchoBackRawData),
        row(f, "QorGetSlaveNetInfo", l.QorGetSlaveNetInfo),
        row(f, "QorCpuReset", l.QorCpuReset),
        BindingEntry{"", "", nullptr, ""},
    };
}

std::vector<BindingEntry> systemBindings(SystemFunctions& functions) {
    return {
        row(kSystemFile, "GlobalMemoryStatusEx", functions.GlobalMemoryStatusEx),
        BindingEntry{"", "", nullptr, ""},
    };
}

bool bindExports(const BindingEntry* table, bool japanese, std::string& message) {
    bool all = true;
    for (const BindingEntry* entry = table; entry->libraryFile[0] != '\0'; ++entry) {
        // The call is placed before && so that a failed row does not short-circuit the rest: every
        // row is still tried and its slot set.
        all = bindOneExport(*entry, japanese, message) && all;
    }
    return all;
}

}  // namespace vexa::diag
