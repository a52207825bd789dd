// An application of the library built twice, as a 32-bit and a 64-bit program, whose
// output must not depend on the build. It binds "vexa.dll" at run time by name the
// platform's way (a 32-bit process finds the one in SysWOW64, a 64-bit process the
// one in System32) and calls the exports through the declarations of vexa.h.
//
//   client which           the file the library was loaded from (platform path)
//   client init NAME       "QorInit -> <result>" (the version check of a first open)
//   client calls NAME      a fixed run of calls on the board NAME, one line per call:
//                          "<export>(<arguments>) -> <result>[ <outputs>]"; outputs
//                          are printed whatever the result, so an output written on
//                          failure shows; they are preset to a pattern first
//   client notify NAME     callbacks for input changes of slave 0x205 point 0 (both
//                          edges) and for error-status changes; prints "armed", then
//                          one line per callback, and ends after COUNT (default 3)
//                          callbacks or 30 s: "input|error id=.. w=.. l=.. user=..";
//                          at once when a registration failed
//
// Exit status 0, or 2 for bad arguments, 3 when the library or an export cannot be
// found.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dll/vexa.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"

namespace {

using vexa::win32::ModuleHandle;

// One function pointer per export, typed with decltype from the declaration in vexa.h, so every
// call through a field is checked against the header's argument types and calling convention.
// Fields start null and only bind fills them.
struct Exports {
#define VEXA_EXPORT_FIELD(name) decltype(&name) name = nullptr;
    VEXA_EXPORT_FIELD(QorInit)
    VEXA_EXPORT_FIELD(QorExit)
    VEXA_EXPORT_FIELD(QorReadData)
    VEXA_EXPORT_FIELD(QorWriteData)
    VEXA_EXPORT_FIELD(QorEchoBackData)
    VEXA_EXPORT_FIELD(QorReadMultiData)
    VEXA_EXPORT_FIELD(QorWriteMultiData)
    VEXA_EXPORT_FIELD(QorEchoBackMultiData)
    VEXA_EXPORT_FIELD(QorReadRawData)
    VEXA_EXPORT_FIELD(QorEchoBackRawData)
    VEXA_EXPORT_FIELD(QorGetSlaveInfo)
    VEXA_EXPORT_FIELD(QorGetSlaveNetInfo)
    VEXA_EXPORT_FIELD(QorReadSlaveParam)
    VEXA_EXPORT_FIELD(QorWriteSlaveParam)
    VEXA_EXPORT_FIELD(QorRemoteIdChange)
    VEXA_EXPORT_FIELD(QorGetErrorStatus)
    VEXA_EXPORT_FIELD(QorResetErrorStatus)
    VEXA_EXPORT_FIELD(QorNotifyInputChange)
    VEXA_EXPORT_FIELD(QorNotifyErrorStatus)
    VEXA_EXPORT_FIELD(QorSetInputChangeCallBackProc)
    VEXA_EXPORT_FIELD(QorSetErrorStatusCallBackProc)
    VEXA_EXPORT_FIELD(QorResetDevice)
    VEXA_EXPORT_FIELD(QorCpuReset)
    VEXA_EXPORT_FIELD(QorWdtEnable)
    VEXA_EXPORT_FIELD(QorSetInitMode)
    VEXA_EXPORT_FIELD(QorGetInitMode)
    VEXA_EXPORT_FIELD(QorSetFirmUpdateMode)
    VEXA_EXPORT_FIELD(QorFirmWrite)
    VEXA_EXPORT_FIELD(QorGetFirmVersion)
    VEXA_EXPORT_FIELD(QorQueryDeviceName)
    VEXA_EXPORT_FIELD(QorGetErrorString)
#undef VEXA_EXPORT_FIELD
};

// Looks up each export by its plain name and keeps going after a miss, so stderr lists every
// missing export, not just the first. Returns false if any lookup failed, and the fields of
// missing exports stay null.
bool bind(ModuleHandle module, Exports& x) {
    bool ok = true;
    // The lambda is generic and takes the field by reference, so the cast below converts the
    // looked-up address to that field's own pointer type.
    auto resolve = [&](auto& field, const char* name) {
        auto address = vexa::win32::procAddress(module, name);
        if (!address) {
            std::fprintf(stderr, "client: no export %s\n", name);
            ok = false;
            return;
        }
        // The dereferenced lookup result is the raw address; it is reinterpreted as the field's
        // function pointer type, which was taken from the header declaration.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(*address);
    };
// The stringized argument, #name, is the identifier exactly as written, so the field name and the
// looked-up export name cannot differ.
#define VEXA_RESOLVE(name) resolve(x.name, #name);
    VEXA_RESOLVE(QorInit)
    VEXA_RESOLVE(QorExit)
    VEXA_RESOLVE(QorReadData)
    VEXA_RESOLVE(QorWriteData)
    VEXA_RESOLVE(QorEchoBackData)
    VEXA_RESOLVE(QorReadMultiData)
    VEXA_RESOLVE(QorWriteMultiData)
    VEXA_RESOLVE(QorEchoBackMultiData)
    VEXA_RESOLVE(QorReadRawData)
    VEXA_RESOLVE(QorEchoBackRawData)
    VEXA_RESOLVE(QorGetSlaveInfo)
    VEXA_RESOLVE(QorGetSlaveNetInfo)
    VEXA_RESOLVE(QorReadSlaveParam)
    VEXA_RESOLVE(QorWriteSlaveParam)
    VEXA_RESOLVE(QorRemoteIdChange)
    VEXA_RESOLVE(QorGetErrorStatus)
    VEXA_RESOLVE(QorResetErrorStatus)
    VEXA_RESOLVE(QorNotifyInputChange)
    VEXA_RESOLVE(QorNotifyErrorStatus)
    VEXA_RESOLVE(QorSetInputChangeCallBackProc)
    VEXA_RESOLVE(QorSetErrorStatusCallBackProc)
    VEXA_RESOLVE(QorResetDevice)
    VEXA_RESOLVE(QorCpuReset)
    VEXA_RESOLVE(QorWdtEnable)
    VEXA_RESOLVE(QorSetInitMode)
    VEXA_RESOLVE(QorGetInitMode)
    VEXA_RESOLVE(QorSetFirmUpdateMode)
    VEXA_RESOLVE(QorFirmWrite)
    VEXA_RESOLVE(QorGetFirmVersion)
    VEXA_RESOLVE(QorQueryDeviceName)
    VEXA_RESOLVE(QorGetErrorString)
#undef VEXA_RESOLVE
    return ok;
}

// One output line, built piece by piece.
class Line {
public:
    // The text starts with the export name. Pieces are appended with operator() and words, and the
    // destructor prints it. A temporary Line therefore prints at the end of its full expression,
    // after any export call among its arguments has run.
    explicit Line(const char* call) : text_(call) {}
    // Formats with printf rules into a 256-byte buffer, and snprintf cuts off longer pieces. Each
    // specifier must match its value's type, which is why 64-bit values are cast to unsigned long
    // long for %llx.
    Line& operator()(const char* format, auto... values) {
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, format, values...);
        text_ += buffer;
        return *this;
    }
    // Prints count elements of width bytes each as " <hex>". Each element is copied into a zeroed
    // 64-bit v, so width must not exceed 8. For example, width 2 over bytes 5a 5a gives v = 0x5a5a
    // and prints " 5a5a". memcpy avoids depending on the alignment of data.
    Line& words(const void* data, std::size_t count, std::size_t width) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t v = 0;
            std::memcpy(&v, bytes + i * width, width);
            (*this)(" %llx", static_cast<unsigned long long>(v));
        }
        return *this;
    }
    ~Line() { std::printf("%s\n", text_.c_str()); }

private:
    std::string text_;
};

// Outputs are preset to these patterns before each call, so a printed 5a5a… value means the
// library left that output unwritten.
constexpr std::uint64_t kUntouched64 = 0x5a5a5a5a5a5a5a5aull;
constexpr std::uint16_t kUntouched16 = 0x5a5a;

// Runs one fixed sequence whose output is compared between builds, so adding, removing or
// reordering calls changes the expected text. The id from the successful open at 167 is used by
// every later call, up to the two QorExit calls at the end.
void runCalls(const Exports& x, const char* name) {
    char deviceName[100];
    char modelName[100];
    for (int index = 0; index < 2; ++index) {
        // Cleared so that a name the library does not write prints as empty between the bars.
        std::memset(deviceName, 0, sizeof deviceName);
        std::memset(modelName, 0, sizeof modelName);
        QorResult r = x.QorQueryDeviceName(index, deviceName, modelName);
        Line("QorQueryDeviceName")("(%d) -> %u |%s|%s|", index, r, deviceName, modelName);
    }
    {
        // Preset to 77 so the line shows whether a failed open writes the id anyway.
        int16_t id = 77;
        QorResult r = x.QorInit("NO-SUCH-BOARD", &id);
        Line("QorInit")("(NO-SUCH-BOARD) -> %u %d", r, id);
        Line("QorInit")("(null name) -> %u", x.QorInit(nullptr, &id));
        Line("QorInit")("(null id) -> %u", x.QorInit(name, nullptr));
    }
    int16_t id = -1;
    QorResult r = x.QorInit(name, &id);
    Line("QorInit")("(%s) -> %u %d", name, r, id);
    int16_t second = -1;
    // A second open of the same board gives a separate reference. Only that one is released here;
    // id stays in use until the end of the run.
    r = x.QorInit(name, &second);
    Line("QorInit")("(%s again) -> %u %d", name, r, second);
    Line("QorExit")("(second reference) -> %u", x.QorExit(second));

    // Data exchange, single slave: valid, high bits of the ID, wrong side, null.
    for (int32_t slave : {0x205, 0x10205, 0x200, 0x000, 0x2F0}) {
        uint64_t v = kUntouched64;
        r = x.QorReadData(id, slave, &v);
        Line("QorReadData")("(%x) -> %u %llx", slave, r, static_cast<unsigned long long>(v));
    }
    // A null output pointer, with a slave that reads successfully above.
    Line("QorReadData")("(null) -> %u", x.QorReadData(id, 0x205, nullptr));
    // The value is a copy in the loop variable, so &value points to this iteration's own 64-bit
    // value.
    for (auto [slave, value] : {std::pair<int32_t, uint64_t>{0x008, 0xA},
                                {0x010, 0xBEEF},
                                {0x040, 0x0123456789ABCDEFull},
                                {0x205, 1},
                                {0x083, 7}}) {
        r = x.QorWriteData(id, slave, &value);
        Line("QorWriteData")("(%x, %llx) -> %u", slave, static_cast<unsigned long long>(value), r);
    }
    // Reads back the slaves written just above, in a different order, to show what each write
    // left.
    for (int32_t slave : {0x008, 0x010, 0x040, 0x083, 0x205}) {
        uint64_t v = kUntouched64;
        r = x.QorEchoBackData(id, slave, &v);
        Line("QorEchoBackData")("(%x) -> %u %llx", slave, r, static_cast<unsigned long long>(v));
    }

    // Data exchange, lists: valid, one bad ID, counts at and beyond the limits.
    const int16_t inputs[] = {0x200, 0x205, 0x228, 0x2F0};
    const int16_t withBad[] = {0x200, 0x205, 0x010};
    // Count 3 uses the list with a bad ID; every other count cycles the four valid inputs. Count
    // 127 or 128 fills the whole array, and -1 tests a negative count.
    for (int32_t count : {4, 3, 1, 0, 127, 128, -1}) {
        int16_t ids[128];
        uint64_t values[128];
        const int16_t* source = count == 3 ? withBad : inputs;
        const int n = count == 3 ? 3 : 4;
        // Filling all 128 entries by cycling the source means any count up to 128 reads
        // initialized IDs. With n = 4, for example, ids[4] is 0x200 again.
        for (int i = 0; i < 128; ++i) {
            ids[i] = source[i % n];
            values[i] = kUntouched64;
        }
        r = x.QorReadMultiData(id, count, ids, values);
        // Prints five values, so with count 4 the fifth value shows the pattern unless the library
        // wrote past the count.
        Line("QorReadMultiData")("(%d) -> %u", count, r).words(values, 5, 8);
    }
    {
        const int16_t outputs[] = {0x000, 0x008, 0x030, 0x234};
        const uint64_t values[] = {0x81, 0x5, 0x9, 0xC3};
        // Writes the four outputs; the echo-back below reads the same four IDs into pattern-filled
        // slots.
        Line("QorWriteMultiData")("(4) -> %u", x.QorWriteMultiData(id, 4, outputs, values));
        uint64_t echoed[4] = {kUntouched64, kUntouched64, kUntouched64, kUntouched64};
        r = x.QorEchoBackMultiData(id, 4, outputs, echoed);
        Line("QorEchoBackMultiData")("(4) -> %u", r).words(echoed, 4, 8);
        // A null ID list with a valid count and valid values.
        Line("QorWriteMultiData")("(null) -> %u", x.QorWriteMultiData(id, 4, nullptr, values));
    }
    {
        uint16_t words[16];
        // Sixteen 16-bit words preset to the pattern; the same is done again before the echo-back,
        // so its output is not mixed with the read's.
        std::fill(std::begin(words), std::end(words), kUntouched16);
        r = x.QorReadRawData(id, words);
        Line("QorReadRawData")("() -> %u", r).words(words, 16, 2);
        std::fill(std::begin(words), std::end(words), kUntouched16);
        r = x.QorEchoBackRawData(id, words);
        Line("QorEchoBackRawData")("() -> %u", r).words(words, 16, 2);
    }

    // Slaves and parameters.
    for (int32_t mode : {0, 2, 3}) {
        // The count is preset so the line shows whether a failing call writes it.
        int16_t count = 0x5a5a;
        int16_t ids[128];
        uint16_t w27[128], w28[128], in[128], out[128];
        std::fill(std::begin(ids), std::end(ids), static_cast<int16_t>(kUntouched16));
        for (auto* a : {w27, w28, in, out})
            std::fill(a, a + 128, kUntouched16);
        r = x.QorGetSlaveInfo(id, &count, ids, w27, w28, in, out, mode);
        Line("QorGetSlaveInfo")("(mode %d) -> %u count %d", mode, r, count)
            .words(ids, 12, 2)
            .words(w27, 12, 2)
            .words(w28, 12, 2)
            .words(in, 12, 2)
            .words(out, 12, 2);
    }
    // All output pointers null.
    Line("QorGetSlaveInfo")("(null) -> %u", x.QorGetSlaveInfo(id, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr, nullptr, 0));
    // 0x999 lies outside the other IDs used here; each call's nine words are preset so unwritten
    // entries show.
    for (int32_t slave : {0x205, 0x030, 0x999}) {
        uint16_t info[9];
        std::fill(std::begin(info), std::end(info), kUntouched16);
        r = x.QorGetSlaveNetInfo(id, slave, info);
        Line("QorGetSlaveNetInfo")("(%x) -> %u", slave, r).words(info, 9, 2);
    }
    // Parameter numbers 1 and 19, together with 0 and 20 next to them, on slave 0x205, plus one
    // slave not used elsewhere.
    for (auto [slave, number] : {std::pair<int32_t, int32_t>{0x205, 1},
                                 {0x205, 19},
                                 {0x205, 0},
                                 {0x205, 20},
                                 {0x123, 1}}) {
        int16_t value = 0x5a5a;
        r = x.QorReadSlaveParam(id, slave, number, &value);
        Line("QorReadSlaveParam")("(%x, %d) -> %u %d", slave, number, r, value);
    }
    // Each write is followed by a read of the same parameter, so every pair of lines shows whether
    // the write took effect.
    for (auto [number, value] : {std::pair<int32_t, int32_t>{3, 77}, {1, 16}, {19, 1}, {2, 1}}) {
        r = x.QorWriteSlaveParam(id, 0x205, number, value);
        Line("QorWriteSlaveParam")("(205, %d, %d) -> %u", number, value, r);
        int16_t back = 0x5a5a;
        r = x.QorReadSlaveParam(id, 0x205, number, &back);
        Line("QorReadSlaveParam")("(205, %d) -> %u %d", number, r, back);
    }
    Line("QorRemoteIdChange")("(7f, 7e) -> %u", x.QorRemoteIdChange(id, 0x7F, 0x7E));

    // Error status.
    {
        uint32_t master = 0x5a5a5a5a;
        int16_t count = 0x5a5a;
        int16_t ids[128];
        uint32_t status[128];
        std::fill(std::begin(ids), std::end(ids), static_cast<int16_t>(kUntouched16));
        std::fill(std::begin(status), std::end(status), 0x5a5a5a5au);
        // The last argument is 0. Only the first four IDs and statuses are printed, the statuses
        // as 4-byte words.
        r = x.QorGetErrorStatus(id, &master, &count, ids, status, 0);
        Line("QorGetErrorStatus")("(0) -> %u %x %d", r, master, count)
            .words(ids, 4, 2)
            .words(status, 4, 4);
        // Only the master status pointer is null; count and the arrays are valid.
        Line("QorGetErrorStatus")("(null) -> %u",
                                  x.QorGetErrorStatus(id, nullptr, &count, ids, status, 0));
        Line("QorResetErrorStatus")("() -> %u", x.QorResetErrorStatus(id));
    }

    // Settings and device control that leave the board running.
    {
        // Five outputs land in s, and the last two output pointers are passed as null.
        int16_t s[5];
        std::fill(std::begin(s), std::end(s), static_cast<int16_t>(kUntouched16));
        r = x.QorGetInitMode(id, &s[0], &s[1], &s[2], &s[3], &s[4], nullptr, nullptr);
        Line("QorGetInitMode")("() -> %u", r).words(s, 5, 2);
        // A null first output, with the others valid.
        Line("QorGetInitMode")("(null) -> %u", x.QorGetInitMode(id, nullptr, &s[1], &s[2], &s[3],
                                                                &s[4], nullptr, nullptr));
        // These calls return only a result, which is printed.
        Line("QorSetInitMode")("(9, ...) -> %u", x.QorSetInitMode(id, 9, 0, 0, 0, 0, 0, 0));
        Line("QorWdtEnable")("(2, 0) -> %u", x.QorWdtEnable(id, 2, 0));
        uint16_t version = kUntouched16;
        r = x.QorGetFirmVersion(id, &version);
        Line("QorGetFirmVersion")("() -> %u %x", r, version);
        Line("QorGetFirmVersion")("(null) -> %u", x.QorGetFirmVersion(id, nullptr));
        // A null firmware buffer with length 0.
        Line("QorFirmWrite")("(null) -> %u", x.QorFirmWrite(id, 0, nullptr));
    }

    // Callbacks set without notification started, and unknown ids.
    Line("QorSetInputChangeCallBackProc")("(null) -> %u",
                                          x.QorSetInputChangeCallBackProc(id, nullptr, nullptr));
    // 0x7FFF and 0x8000 are ids this process did not get from QorInit.
    Line("QorSetErrorStatusCallBackProc")(
        "(unknown id) -> %u", x.QorSetErrorStatusCallBackProc(0x7FFF, nullptr, nullptr));
    Line("QorReadRawData")("(id 8000) -> %u", x.QorReadRawData(0x8000, nullptr));

    // Texts.
    for (int32_t code : {0, 1, 11, 10001, 10100, 20100, 25005, 99999}) {
        char text[512];
        std::memset(text, 0, sizeof text);
        r = x.QorGetErrorString(code, text);
        Line("QorGetErrorString")("(%d) -> %u |%s|", code, r, text);
    }

    Line("QorExit")("(%d) -> %u", id, x.QorExit(id));
    // Closing an id that has already been closed.
    Line("QorExit")("(%d again) -> %u", id, x.QorExit(id));
}

// Callbacks arrive on the library's notification thread.
struct Notices {
    std::mutex lock;  // guards count; taken by the callbacks and the waiting main thread
    // Notified after each count increment; the main thread waits on it in runNotify.
    std::condition_variable changed;
    int count = 0;
};
// The object is global because the callbacks receive only the user pointer, which here carries tag
// values rather than this object.
Notices notices;

// Prints and flushes the line before taking the lock. A line for each callback thus reaches stdout
// before the waiting thread can be woken and print its QorExit line.
void note(const char* kind, uint32_t deviceId, uintptr_t wParam, intptr_t lParam, void* user) {
    std::printf("%s id=%u w=%llx l=%llx user=%llx\n", kind, deviceId,
                static_cast<unsigned long long>(wParam), static_cast<unsigned long long>(lParam),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(user)));
    std::fflush(stdout);
    std::lock_guard<std::mutex> g(notices.lock);
    ++notices.count;
    notices.changed.notify_all();
}

// QORAPI gives these functions the calling convention of QorNotifyProc, so &onInput and &onError
// convert to the callback parameter type.
void QORAPI onInput(uint32_t deviceId, uintptr_t wParam, intptr_t lParam, void* user) {
    note("input", deviceId, wParam, lParam, user);
}
void QORAPI onError(uint32_t deviceId, uintptr_t wParam, intptr_t lParam, void* user) {
    note("error", deviceId, wParam, lParam, user);
}

// Registers both callbacks with the tags 0x1234 and 0x5678, which appear as user= in each callback
// line, then requests both notifications. It waits only when both requests returned QOR_OK and
// otherwise closes at once. It always returns 0.
int runNotify(const Exports& x, const char* name, int wanted) {
    int16_t id = -1;
    QorResult r = x.QorInit(name, &id);
    Line("QorInit")("(%s) -> %u", name, r);
    r = x.QorSetInputChangeCallBackProc(id, &onInput, reinterpret_cast<void*>(0x1234));
    Line("QorSetInputChangeCallBackProc")("() -> %u", r);
    r = x.QorSetErrorStatusCallBackProc(id, &onError, reinterpret_cast<void*>(0x5678));
    Line("QorSetErrorStatusCallBackProc")("() -> %u", r);
    // Mode 3 is the both-edges setting named in the usage text; the last argument is null.
    const QorResult input = x.QorNotifyInputChange(id, 0x205, 0, 3, nullptr);
    Line("QorNotifyInputChange")("(205, 0, 3) -> %u", input);
    const QorResult error = x.QorNotifyErrorStatus(id, 0, nullptr);
    Line("QorNotifyErrorStatus")("(0) -> %u", error);
    // Printed only after both notification requests have returned.
    std::printf("armed\n");
    std::fflush(stdout);
    if (input == QOR_OK && error == QOR_OK) {
        std::unique_lock<std::mutex> g(notices.lock);
        // The predicate is checked under the lock, so callbacks that arrive before the wait starts
        // still count. A wanted of 0 or less ends the wait at once.
        notices.changed.wait_for(g, std::chrono::seconds(30),
                                 [&] { return notices.count >= wanted; });
    }
    Line("QorExit")("() -> %u", x.QorExit(id));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each line out as soon as it ends, including lines printed from the
    // callback thread.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Without a command the program exits with status 2 and prints nothing.
    if (argc < 2) {
        return 2;
    }
    const std::string command = argv[1];
    // The library is loaded before the command is checked, so any command, even a bad one, exits
    // with 3 when vexa.dll cannot be loaded.
    auto module = vexa::win32::loadLibrary("vexa.dll");
    if (!module) {
        std::fprintf(stderr, "client: vexa.dll cannot be loaded\n");
        return 3;
    }
    if (command == "which") {
        auto file = vexa::win32::moduleFileName(*module);
        if (!file) {
            return 3;
        }
        std::printf("%s\n", vexa::win32::toPlatformPath(*file).c_str());
        return 0;
    }
    // Binding happens only for commands other than which, so which works even when exports are
    // missing.
    Exports x;
    if (!bind(*module, x)) {
        return 3;
    }
    // Only the result is printed, not the name, and the id is discarded without QorExit.
    if (command == "init" && argc == 3) {
        int16_t id = -1;
        Line("QorInit")(" -> %u", x.QorInit(argv[2], &id));
        return 0;
    }
    if (command == "calls" && argc == 3) {
        runCalls(x, argv[2]);
        return 0;
    }
    if (command == "notify" && (argc == 3 || argc == 4)) {
        // atoi turns a non-number into 0, which ends the wait as soon as notification is armed.
        return runNotify(x, argv[2], argc == 4 ? std::atoi(argv[3]) : 3);
    }
    // A known command with the wrong number of arguments also ends here with status 2.
    return 2;
}
