// One process of the export fuzzer, built as a 64-bit and as a 32-bit program:
//
//   reliability_export_fuzz_client NAME SEED CALLS [slow] [mix] [seconds=S]
//
// Binds "vexa.dll" by name the platform's way (a 32-bit process gets the one in
// SysWOW64) and makes CALLS calls of the 31 exports, each export drawn at random
// with random and edge arguments: null where C allows a pointer, counts, modes,
// kinds and settings at, beyond and far beyond their ranges, device ids that are
// unknown, above 0x7FFF or ours with high bits set, slave IDs, points and
// parameter numbers out of range, garbage names and window handles, codes of every
// size. The board NAME is held open through most of the run (QorExit and QorInit
// of it are drawn too). Each result is checked against the codes the export may
// answer for those arguments; where the library decides alone (unknown id, null
// pointer, count) the exact code. An output must stay as preset when the call
// failed. Without "slow", the calls that keep the bus processor busy for long
// (re-detection, CPU reset, settings store, firmware update mode) are drawn only
// with arguments the driver refuses at once.
//
// With "seconds=S" the run ends after S seconds if the calls have not ended it.
//
// Prints one line per mismatch, "bad EXPORT(ARGUMENTS) -> RESULT, expected
// WHAT", and at the end "done calls=N failed=F notices=K slowest-ms=MS
// codes=CODE:COUNT,...", MS being the longest time one call took.
// Exit status 0 when every result was expected, 1 otherwise, 2 for bad arguments,
// 3 when the library or an export cannot be found.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dll/vexa.h"
#include "platform/win32/module.h"

namespace {

// The 31 exports, grouped as vexa.h declares them.
// clang-format off
#define VEXA_FUZZ_EXPORTS(X)                                                                 \
    X(QorInit) X(QorExit)                                                                    \
    X(QorReadData) X(QorWriteData) X(QorEchoBackData) X(QorReadMultiData)                    \
    X(QorWriteMultiData) X(QorEchoBackMultiData) X(QorReadRawData) X(QorEchoBackRawData)     \
    X(QorGetSlaveInfo) X(QorGetSlaveNetInfo) X(QorReadSlaveParam) X(QorWriteSlaveParam)      \
    X(QorRemoteIdChange)                                                                     \
    X(QorGetErrorStatus) X(QorResetErrorStatus) X(QorNotifyInputChange)                      \
    X(QorNotifyErrorStatus) X(QorSetInputChangeCallBackProc) X(QorSetErrorStatusCallBackProc) \
    X(QorResetDevice) X(QorCpuReset) X(QorWdtEnable) X(QorSetInitMode) X(QorGetInitMode)     \
    X(QorSetFirmUpdateMode) X(QorFirmWrite) X(QorGetFirmVersion) X(QorQueryDeviceName)       \
    X(QorGetErrorString)
// clang-format on

struct Exports {
#define VEXA_FUZZ_FIELD(name) decltype(&name) name = nullptr;
    VEXA_FUZZ_EXPORTS(VEXA_FUZZ_FIELD)
#undef VEXA_FUZZ_FIELD
};

// Looks up every export by name in the loaded module. A missing name does not stop the lookups, so
// each missing export gets its own line on stderr, and the result is false if any one was missing.
bool bind(vexa::win32::ModuleHandle module, Exports& x) {
    bool ok = true;
    // The lambda is generic, so the type of the field it is given decides the cast, and one helper
    // serves all 31 signatures.
    auto resolve = [&](auto& field, const char* name) {
        auto address = vexa::win32::procAddress(module, name);
        if (!address) {
            std::fprintf(stderr, "fuzz client: no export %s\n", name);
            ok = false;
            return;
        }
        // The lambda receives the field as a reference to a pointer; remove_reference_t recovers
        // the plain function pointer type that the cast needs.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(*address);
    };
// The #name form turns the macro argument into the string looked up, so a field and the symbol it
// is bound to always carry the same name.
#define VEXA_FUZZ_RESOLVE(name) resolve(x.name, #name);
    VEXA_FUZZ_EXPORTS(VEXA_FUZZ_RESOLVE)
#undef VEXA_FUZZ_RESOLVE
    return ok;
}

// Codes every request that checks the device state may answer instead (none is
// expected on a board that started cleanly and does not sleep, but they are the
// documented answers of these requests).
constexpr QorResult kDeviceStates[] = {1, 2, 3, 4, 7, 20001};

// Every code an export returns (the library's table without the texts-only codes).
constexpr QorResult kDocumented[] = {0,     1,     2,     3,     4,     7,     8,     9,     10,
                                     11,    10000, 10001, 10002, 10003, 10004, 10005, 10051, 10100,
                                     20001, 20003, 20004, 20100, 20202, 20210, 20211, 20212, 20213,
                                     20214, 20215, 20216, 20217, 20218, 20500, 21000, 25000, 25001,
                                     25002, 25003, 25004, 25005, 25006, 25007};

// The notification callback handed to both callback setters. The user argument is the address of
// the fuzzer's notices counter, so each delivered notice adds one to it. A null user is ignored.
void QORAPI countNotice(uint32_t, uintptr_t, intptr_t, void* user) {
    if (user != nullptr) {
        // The increment is atomic because, as the field's comment says, the library calls this on
        // its own thread while report reads the counter on the main thread.
        static_cast<std::atomic<unsigned long>*>(user)->fetch_add(1);
    }
}

// Holds the state of one run: the bound exports, the seeded generator, the board's id and the
// number of QorInit references to it still held. known() predicts the library's own answers from
// id_ and refs_, and each case in oneCall compares the export's result with that prediction.
class Fuzzer {
public:
    // The seed feeds the 64-bit Mersenne Twister. A run with the same seed and options draws the
    // same exports and arguments as long as the results come back the same, because results change
    // refs_ and stale_, and those steer later draws.
    Fuzzer(const Exports& x, std::string name, std::uint64_t seed, bool slow, bool mix)
        : x_(x), name_(std::move(name)), random_(seed), slow_(slow), mix_(mix) {}

    // The first QorInit of the board: it takes one reference and records the id that deviceId and
    // known work from. The result is counted in codes_ directly, not through expect, so this open
    // never adds to failed_.
    bool open() {
        // The -1 preset is never used; id_ is set only on success.
        int16_t id = -1;
        const QorResult r = x_.QorInit(name_.c_str(), &id);
        ++codes_[r];
        if (r != QOR_OK) {
            // In a mix a failed open prints nothing. While no reference is held, run retries the
            // open with one chance in four per step.
            if (mix_) {
                return false;  // the board may be away
            }
            std::printf("bad QorInit(%s) -> %u, expected 0\n", name_.c_str(), r);
            return false;
        }
        // From here on known() accepts this id in its low 16 bits.
        id_ = id;
        // Set rather than incremented: open is only reached with refs_ at 0, from main before the
        // run and from run's branch for refs_ == 0.
        refs_ = 1;
        return true;
    }

    // Makes up to `calls` calls, for at most `seconds` (0: no limit); the number made.
    long run(long calls, long seconds) {
        using Clock = std::chrono::steady_clock;
        // The start of the whole run, measured against the seconds limit. start, below, is the
        // start of one step and is used for slowestMs_.
        const auto from = Clock::now();
        long made = 0;
        // made counts steps, not export calls. A step that only closes or reopens counts, and so
        // does a case in oneCall that skips its call.
        for (; made < calls; ++made) {
            const auto start = Clock::now();
            // The limit is checked before each step, so one slow call can carry the run past S by
            // its own length.
            if (seconds > 0 && start - from > std::chrono::seconds(seconds)) {
                break;
            }
            // After a driver-call failure in a mix, the next step only closes every reference.
            // Later steps with refs_ at 0 may then open the board again.
            if (stale_) {
                closeAll();
                stale_ = false;
            } else if (refs_ == 0 && chance(4)) {
                (void)open();
            } else {
                // This also runs while refs_ is 0. Then every device id is unknown, and each call
                // is checked for the library's own QOR_ERR_ID.
                oneCall();
            }
            // The step's time counts whichever of closing, opening or a call it did.
            slowestMs_ = std::max<long>(
                slowestMs_,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
        }
        // Drops every reference still held, each QorExit checked, so the numbers in the report
        // include these exits.
        closeAll();
        return made;
    }

    // codes_ is a std::map, so the codes come out in ascending order, e.g. "codes=0:812,10000:40".
    void report(long calls) const {
        std::string codes;
        for (const auto& [code, count] : codes_) {
            codes +=
                (codes.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
        }
        // notices_ is read atomically because the library's thread may still be adding to it.
        std::printf("done calls=%ld failed=%ld notices=%lu slowest-ms=%ld codes=%s\n", calls,
                    failed_, notices_.load(), slowestMs_, codes.c_str());
    }
    long failed() const { return failed_; }

private:
    // Makes one QorExit per reference held. Each must answer OK, except the last one in a mix,
    // where the board may have gone away and any device state or documented code is accepted.
    void closeAll() {
        while (refs_ > 0) {
            const QorResult r = x_.QorExit(id_);
            // As the QorExit case notes, only the last reference closes the board, so only its
            // answer may differ in a mix.
            if (refs_ > 1 || !mix_) {
                expect("QorExit", "(closing)", r, {QOR_OK});
            } else {
                expect("QorExit", "(closing)", r, {QOR_OK}, true);
            }
            // The count drops whatever the answer, matching the QorExit case below.
            --refs_;
        }
    }

    // --- random arguments ---
    std::uint32_t below(std::uint32_t n) {
        // A uniform value in [0, n-1]. n must be at least 1, because for 0 the bound n - 1 wraps
        // to 0xFFFFFFFF.
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
    }
    // chance(4) is true one time in four on average.
    bool chance(std::uint32_t oneIn) { return below(oneIn) == 0; }
    // The engine's 64-bit output narrowed to its low 32 bits and read as signed, so negative
    // values come up about half the time.
    std::int32_t any32() { return static_cast<std::int32_t>(random_()); }
    template <typename T>
    T oneOf(std::initializer_list<T> values) {
        // An initializer_list's begin() is a pointer to its first value, so adding the index picks
        // that value.
        return *(values.begin() + below(static_cast<std::uint32_t>(values.size())));
    }
    // A value of a small range, its edges and what lies beyond them.
    std::int32_t around(std::int32_t low, std::int32_t high) {
        // Of six equally likely branches, the default takes two, so plain in-range values come up
        // one time in three. Each other kind comes up one time in six.
        switch (below(6)) {
            case 0:
                // Examples: around(0, 3) gives 0, 3, -1 or 4 here; around(1, 127) gives 1, 127, 0
                // or 128.
                return oneOf<std::int32_t>({low, high, low - 1, high + 1});
            case 1:
                // Fixed extremes of 16 and 32 bits, whatever the range is.
                return oneOf<std::int32_t>(
                    {0, -1, 0x7FFF, -0x8000, 0xFFFF, 0x10000, INT32_MIN, INT32_MAX});
            case 2:
                return any32();
            case 3:  // in range with high bits set: only the low 16 bits count
                // An example: around(1, 19) may give 5 | (0x1234 << 16) = 0x12340005, which the
                // checks read through low16 as 5. below(0x8000) keeps bit 31 clear, so the value
                // stays positive.
                return (low + static_cast<std::int32_t>(below(high - low + 1))) |
                       static_cast<std::int32_t>(below(0x8000) << 16);
            default:
                return low + static_cast<std::int32_t>(below(high - low + 1));
        }
    }
    // Device ids: mostly ours, also ours with high bits, unknown, negative, huge.
    std::int32_t deviceId() {
        // Seven draws in ten give our id unchanged. Before the first successful open id_ is -1 and
        // refs_ is 0, so even these are unknown to known().
        switch (below(10)) {
            case 0:
                // Our id with bits 16 to 30 set. known() compares only the low 16 bits, so these
                // still count as ours while a reference is held.
                return id_ | static_cast<std::int32_t>(below(0x8000) << 16);
            case 1:
                // Values at and beyond the 16-bit edges, e.g. 0x8000, 0xFFFF, -1 and the 32-bit
                // extremes.
                return oneOf<std::int32_t>({0x7FFF, 0x8000, 0xFFFF, -1, INT32_MIN, INT32_MAX});
            case 2:
                return any32();
            default:
                return id_;
        }
    }
    // Slave IDs: the demo bus's, valid-looking absent ones, invalid patterns, noise.
    std::int32_t slaveId() {
        // Five draws in eight come from the default list.
        switch (below(8)) {
            case 0:
                return any32();
            case 1:
                // All of these fail patternBad except 0x10205, whose low 16 bits, 0x205, pass. It
                // tests that bits above 15 are ignored.
                return oneOf<std::int32_t>({0x100, 0x1FF, 0x300, 0x8200, -1, 0xFD00, 0x10205});
            case 2:
                // Values 0 to 0x2FF. Those with bit 8 set, a third of them, fail patternBad; the
                // others reach the driver.
                return static_cast<std::int32_t>(below(0x300));
            default:
                // All of these pass patternBad, since only bits 0 to 7 and bit 9 are set, so the
                // driver answers for them.
                return oneOf<std::int32_t>(
                    {0x000, 0x008, 0x010, 0x030, 0x040, 0x083, 0x200, 0x205, 0x228, 0x234, 0x2F0});
        }
    }
    template <typename T>
    T* maybeNull(T* p) {
        // One pointer in eight becomes null.
        return chance(8) ? nullptr : p;
    }

    // --- checking ---
    bool known(std::int32_t deviceId) const {
        // Ours means a reference is held and the low 16 bits match id_. With id_ 5, both 5 and
        // 0x12340005 match.
        return refs_ > 0 && static_cast<std::uint16_t>(deviceId) == static_cast<std::uint16_t>(id_);
    }
    static bool patternBad(std::int32_t slave) {
        // The mask leaves only bits 0 to 7 and bit 9 of the low 16 bits free. 0x205 passes, 0x105
        // fails on bit 8 and 0x8200 fails on bit 15.
        return (static_cast<std::uint16_t>(slave) & 0xFD00) != 0;
    }
    // Keeps the low 16 bits as a signed value: 0x10005 gives 5 and 0xFFFF gives -1.
    static std::int16_t low16(std::int32_t v) { return static_cast<std::int16_t>(v); }

    // Checks `r` against the expected codes (the device states are always allowed
    // when `deviceState` is set); returns whether it passed.
    bool expect(const char* call, const std::string& args, QorResult r,
                std::initializer_list<QorResult> allowed, bool deviceState = false) {
        // Every checked result goes into the report's counts, passed or not.
        ++codes_[r];
        bool ok = std::find(allowed.begin(), allowed.end(), r) != allowed.end();
        // The device-state codes are accepted only when the caller says this request checks the
        // device state.
        if (!ok && deviceState) {
            ok = std::find(std::begin(kDeviceStates), std::end(kDeviceStates), r) !=
                 std::end(kDeviceStates);
        }
        // A mix run with deviceState set accepts any code from the library's documented list.
        if (!ok && deviceState && mix_) {
            ok = std::find(std::begin(kDocumented), std::end(kDocumented), r) !=
                 std::end(kDocumented);
        }
        // Once set in a mix, stale_ stays set until run has closed every reference.
        stale_ = stale_ || (mix_ && r == QOR_ERR_DRIVER_CALL);
        if (!ok) {
            // The message lists the allowed codes joined by '|', e.g. "expected 0|10100 or a
            // device state".
            std::string expected;
            for (QorResult a : allowed) {
                expected += (expected.empty() ? "" : "|") + std::to_string(a);
            }
            std::printf("bad %s%s -> %u, expected %s%s\n", call, args.c_str(), r, expected.c_str(),
                        deviceState ? " or a device state" : "");
            ++failed_;
        }
        return ok;
    }
    void untouched(const char* call, const std::string& args, QorResult r, const void* data,
                   std::size_t bytes, std::uint8_t pattern) {
        // Only failed calls with a real buffer are checked: a successful call may write, and a
        // null pointer gives nothing to compare.
        if (r == QOR_OK || data == nullptr) {
            return;
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        // The caller preset every byte to pattern. The first differing byte is reported, and each
        // buffer counts at most one failure.
        for (std::size_t i = 0; i < bytes; ++i) {
            if (p[i] != pattern) {
                std::printf("bad %s%s -> %u wrote its output (byte %zu)\n", call, args.c_str(), r,
                            i);
                ++failed_;
                return;
            }
        }
    }
    // Formats into 256 bytes. snprintf cuts longer text short, which only shortens the message.
    static std::string fmt(const char* format, auto... values) {
        char text[256];
        std::snprintf(text, sizeof text, format, values...);
        return text;
    }

    // The library's own checks, in the order of its request pattern: unknown id,
    // then null pointers. Returns the code they decide, or 0 when the request goes out.
    QorResult libraryDecides(std::int32_t device, std::initializer_list<const void*> pointers) {
        // An unknown id decides before any null pointer, so a null buffer on an unknown id must
        // still answer QOR_ERR_ID.
        if (!known(device)) {
            return QOR_ERR_ID;
        }
        // Any null in the list gives the same code, so the order of the pointers does not change
        // the result.
        for (const void* p : pointers) {
            if (p == nullptr) {
                return QOR_ERR_BUFFER;
            }
        }
        // Zero lets the callers use the result directly as the condition of an if.
        return QOR_OK;
    }

    // One step: it draws a device id, then one export. Each case predicts the answer in layers:
    // first the library's own checks, then the argument checks expected to fail at once, then the
    // set of codes a request that goes out may bring. Some cases skip the call in runs without
    // "slow".
    void oneCall() {
        const std::int32_t dev = deviceId();
        // The opening of the argument text, "(" and the id in hex, shared by every case that takes
        // a device id.
        const std::string d = fmt("(%x", static_cast<unsigned>(dev));
        // Values 0 to 30, one per case label. Exports that share two or three labels are drawn
        // that much more often.
        switch (below(31)) {
            case 0: {  // QorInit
                // The 0x5a bytes let untouched and the -1 check see whether the id was written.
                int16_t id = 0x5a5a;
                std::string name = name_;
                switch (below(6)) {
                    case 0:
                        name = "";
                        break;
                    case 1:
                        // A name of 1 to 5000 copies of one capital letter.
                        name = std::string(1 + below(5000), static_cast<char>('A' + below(26)));
                        break;
                    case 2:
                        // Flipping bit 0x20 swaps the case of an ASCII letter, so the name differs
                        // from ours only in case.
                        name[0] = static_cast<char>(name[0] ^ 0x20);  // letter case differs
                        break;
                    case 3:
                        for (char& c : name) {
                            // Every byte is 1 to 255, never NUL, so the name keeps its length.
                            c = static_cast<char>(1 + below(255));
                        }
                        break;
                    default:
                        break;
                }
                // One call in ten passes a null name, which is checked ahead of the id pointer.
                const bool nullName = chance(10);
                int16_t* idp = maybeNull(&id);
                const QorResult r = x_.QorInit(nullName ? nullptr : name.c_str(), idp);
                // %.20s shortens long names to 20 characters in the message.
                const std::string a = fmt("(%s%.20s, %s)", nullName ? "null" : "",
                                          nullName ? "" : name.c_str(), idp ? "&id" : "null");
                if (nullName) {
                    // With a null name the id pointer, if given, must still hold its preset.
                    expect("QorInit", a, r, {QOR_ERR_DEVICE_NAME});
                    untouched("QorInit", a, r, idp, sizeof id, 0x5a);
                } else if (idp == nullptr) {
                    expect("QorInit", a, r, {QOR_ERR_BUFFER});
                } else if (name == name_) {
                    // Another reference to our board must succeed and give the same id. Device
                    // states are accepted only when no reference is held yet.
                    if (expect("QorInit", a, r, {QOR_OK}, refs_ == 0) && r == QOR_OK && refs_ > 0 &&
                        id != id_) {
                        std::printf("bad QorInit%s gave id %d, not %d\n", a.c_str(), id, id_);
                        ++failed_;
                    }
                    // Each successful open adds a reference that closeAll or a QorExit of our id
                    // must drop later.
                    if (r == QOR_OK) {
                        id_ = id;
                        ++refs_;
                    }
                } else if (name.empty()) {
                    // The first free slot names no board: its open fails.
                    expect("QorInit", a, r, {QOR_ERR_CREATE_FILE, QOR_ERR_DEVICE_NAME});
                } else if (expect("QorInit", a, r, {QOR_ERR_DEVICE_NAME}) && id != -1) {
                    std::printf("bad QorInit%s stored %d, not -1\n", a.c_str(), id);
                    ++failed_;
                }
                break;
            }
            case 1: {  // QorExit: rarely of our own board, which it may close
                // Five times in six a QorExit of our own board is skipped, so the board stays open
                // through most of the run.
                if (known(dev) && !chance(6)) {
                    break;
                }
                const QorResult r = x_.QorExit(dev);
                if (known(dev)) {
                    // The last reference closes the board whatever the driver answers.
                    expect("QorExit", d + ")", r, {QOR_OK}, mix_ && refs_ == 1);
                    // known(dev) was still true after the call because refs_ had not changed yet;
                    // now one reference is gone.
                    --refs_;
                } else {
                    expect("QorExit", d + ")", r, {QOR_ERR_ID});
                }
                break;
            }
            case 2:
            case 3:
            case 4: {  // QorReadData, QorWriteData, QorEchoBackData
                const std::int32_t slave = slaveId();
                // The 0x5a bytes are checked on failure for read and echo-back.
                std::uint64_t value = 0x5a5a5a5a5a5a5a5aull;
                std::uint64_t* vp = maybeNull(&value);
                QorResult r = 0;
                const char* call = "";
                const int which = static_cast<int>(below(3));
                if (which == 0) {
                    call = "QorReadData";
                    r = x_.QorReadData(dev, slave, vp);
                } else if (which == 1) {
                    call = "QorWriteData";
                    r = x_.QorWriteData(dev, slave, vp);
                } else {
                    call = "QorEchoBackData";
                    r = x_.QorEchoBackData(dev, slave, vp);
                }
                const std::string a =
                    d + fmt(", %x, %s)", static_cast<unsigned>(slave), vp ? "&v" : "null");
                // A nonzero result means the library answers by itself, and that exact code is the
                // only one allowed.
                if (const QorResult lib = libraryDecides(dev, {vp})) {
                    expect(call, a, r, {lib});
                } else if (patternBad(slave)) {
                    // A bad ID pattern must be refused, never answered OK.
                    expect(call, a, r, {QOR_ERR_SLAVE_ID}, true);
                } else {
                    // A good pattern may still name a slave absent from the bus.
                    expect(call, a, r, {QOR_OK, QOR_ERR_SLAVE_ID}, true);
                }
                // The write only passes the value in, so only read and echo-back are checked for
                // leaving it alone.
                if (which != 1) {
                    untouched(call, a, r, vp, sizeof value, 0x5a);
                }
                break;
            }
            case 5:
            case 6:
            case 7: {  // the multi-slave exports
                // The raw 32 bits go to the export; the checks use low16(count).
                std::int32_t count = around(1, 127);
                int16_t ids[128];
                std::uint64_t values[128];
                bool anyBad = false;
                for (int i = 0; i < 128; ++i) {
                    // All 128 entries are filled, so a count beyond the checked range still points
                    // at defined data.
                    ids[i] = low16(slaveId());
                    values[i] = 0x5a5a5a5a5a5a5a5aull;
                }
                // n is the count as the checks see it: 0x10005 gives 5 and 0xFFFF gives -1.
                const int n = low16(count);
                // Only the first n IDs, at most 128, can make the request bad.
                for (int i = 0; i < n && i < 128; ++i) {
                    anyBad = anyBad || patternBad(ids[i]);
                }
                int16_t* ip = maybeNull(ids);
                std::uint64_t* vp = maybeNull(values);
                const int which = static_cast<int>(below(3));
                const char* call = which == 0   ? "QorReadMultiData"
                                   : which == 1 ? "QorWriteMultiData"
                                                : "QorEchoBackMultiData";
                QorResult r = which == 0   ? x_.QorReadMultiData(dev, count, ip, vp)
                              : which == 1 ? x_.QorWriteMultiData(dev, count, ip, vp)
                                           : x_.QorEchoBackMultiData(dev, count, ip, vp);
                const std::string a =
                    d + fmt(", %d, %s, %s)", count, ip ? "ids" : "null", vp ? "values" : "null");
                if (const QorResult lib = libraryDecides(dev, {ip, vp})) {
                    expect(call, a, r, {lib});
                } else if (n < 1 || n > 127) {
                    expect(call, a, r, {QOR_ERR_SLAVE_COUNT});
                } else if (anyBad) {
                    expect(call, a, r, {QOR_ERR_SLAVE_ID}, true);
                } else {
                    expect(call, a, r, {QOR_OK, QOR_ERR_SLAVE_ID}, true);
                }
                if (which != 1) {
                    // sizeof values is the whole 128-entry array, 1024 bytes, so on failure even
                    // entries beyond the count must be unchanged.
                    untouched(call, a, r, vp, sizeof values, 0x5a);
                }
                break;
            }
            case 8:
            case 9: {  // the image exports
                std::uint16_t words[16];
                // 16 words, 32 bytes, each byte 0x5a.
                std::memset(words, 0x5a, sizeof words);
                std::uint16_t* wp = maybeNull(words);
                const bool read = below(2) == 0;
                const char* call = read ? "QorReadRawData" : "QorEchoBackRawData";
                const QorResult r =
                    read ? x_.QorReadRawData(dev, wp) : x_.QorEchoBackRawData(dev, wp);
                const std::string a = d + (wp ? ", words)" : ", null)");
                if (const QorResult lib = libraryDecides(dev, {wp})) {
                    expect(call, a, r, {lib});
                } else {
                    // On a known board with a buffer the image call must succeed, apart from
                    // device states.
                    expect(call, a, r, {QOR_OK}, true);
                }
                // Here both read and echo-back are checked for leaving the buffer alone on
                // failure.
                untouched(call, a, r, wp, sizeof words, 0x5a);
                break;
            }
            case 10: {  // QorGetSlaveInfo
                int16_t count = 0x5a5a;
                int16_t ids[128];
                // Each array is 128 entries of 2 bytes, 256 bytes, the size used by memset and
                // untouched below.
                std::uint16_t w27[128], w28[128], in[128], out[128];
                for (void* p :
                     {static_cast<void*>(ids), static_cast<void*>(w27), static_cast<void*>(w28),
                      static_cast<void*>(in), static_cast<void*>(out)}) {
                    std::memset(p, 0x5a, 256);
                }
                std::int32_t mode = around(0, 2);
                // low16 is compared, so 0x10001 is replaced too, and runs without "slow" never
                // start re-detection.
                if (!slow_ && low16(mode) == 1) {
                    mode = 0;  // re-detection keeps the bus processor busy for seconds
                }
                int16_t* cp = maybeNull(&count);
                int16_t* ip = maybeNull(ids);
                std::uint16_t* p27 = maybeNull(w27);
                std::uint16_t* p28 = maybeNull(w28);
                std::uint16_t* pin = maybeNull(in);
                std::uint16_t* pout = maybeNull(out);
                const QorResult r = x_.QorGetSlaveInfo(dev, cp, ip, p27, p28, pin, pout, mode);
                const std::string a = d + fmt(", ..., mode %d)", mode);
                // All six outputs must be non-null before the request goes out.
                if (const QorResult lib = libraryDecides(dev, {cp, ip, p27, p28, pin, pout})) {
                    expect("QorGetSlaveInfo", a, r, {lib});
                } else if (low16(mode) < 0 || low16(mode) > 2) {
                    expect("QorGetSlaveInfo", a, r, {QOR_ERR_AUTO_ADDRESS}, true);
                } else {
                    expect("QorGetSlaveInfo", a, r,
                           {QOR_OK, QOR_ERR_MASTER, QOR_ERR_TIMEOUT, QOR_ERR_BUFFER}, true);
                    // On success the count must fit the 128-entry arrays.
                    if (r == QOR_OK && (count < 0 || count > 128)) {
                        std::printf("bad QorGetSlaveInfo%s count %d\n", a.c_str(), count);
                        ++failed_;
                    }
                }
                // The five arrays are checked at 256 bytes each, and the count separately at its
                // own size.
                for (const void* p : {static_cast<const void*>(ip), static_cast<const void*>(p27),
                                      static_cast<const void*>(p28), static_cast<const void*>(pin),
                                      static_cast<const void*>(pout)}) {
                    untouched("QorGetSlaveInfo", a, r, p, 256, 0x5a);
                }
                untouched("QorGetSlaveInfo", a, r, cp, sizeof count, 0x5a);
                break;
            }
            case 11: {  // QorGetSlaveNetInfo
                std::uint16_t info[9];
                // Nine words, 18 bytes, preset to 0x5a.
                std::memset(info, 0x5a, sizeof info);
                const std::int32_t slave = slaveId();
                std::uint16_t* ip = maybeNull(info);
                const QorResult r = x_.QorGetSlaveNetInfo(dev, slave, ip);
                const std::string a = d + fmt(", %x)", static_cast<unsigned>(slave));
                if (const QorResult lib = libraryDecides(dev, {ip})) {
                    expect("QorGetSlaveNetInfo", a, r, {lib});
                } else if (patternBad(slave)) {
                    expect("QorGetSlaveNetInfo", a, r, {QOR_ERR_SLAVE_ID}, true);
                } else {
                    expect(
                        "QorGetSlaveNetInfo", a, r,
                        {QOR_OK, QOR_ERR_SLAVE_ID, QOR_ERR_TIMEOUT, QOR_ERR_MASTER, QOR_ERR_BUFFER},
                        true);
                }
                untouched("QorGetSlaveNetInfo", a, r, ip, sizeof info, 0x5a);
                break;
            }
            case 12:
            case 13: {  // QorReadSlaveParam, QorWriteSlaveParam
                const std::int32_t slave = slaveId();
                // Parameter numbers 1 to 19, at and beyond the edges.
                const std::int32_t number = around(1, 19);
                const bool read = below(2) == 0;
                int16_t value = 0x5a5a;
                int16_t* vp = maybeNull(&value);
                // Drawn every time, but only the write sends it.
                const std::int32_t written = around(0, 255);
                const char* call = read ? "QorReadSlaveParam" : "QorWriteSlaveParam";
                const QorResult r = read ? x_.QorReadSlaveParam(dev, slave, number, vp)
                                         : x_.QorWriteSlaveParam(dev, slave, number, written);
                const std::string a =
                    d + fmt(", %x, %d, %d)", static_cast<unsigned>(slave), number, written);
                const std::int16_t n = low16(number);
                // Only the read takes a pointer. For the write &value is passed, so only the id
                // check can decide there.
                if (const QorResult lib = libraryDecides(dev, {read ? vp : &value})) {
                    expect(call, a, r, {lib});
                } else if (patternBad(slave) || n < 1 || n > 19) {
                    // A bad slave or parameter number must be refused with one of the two codes,
                    // never answered OK.
                    expect(call, a, r, {QOR_ERR_SLAVE_ID, QOR_ERR_PARAM_NUMBER}, true);
                } else {
                    expect(
                        call, a, r,
                        {QOR_OK, QOR_ERR_SLAVE_ID, QOR_ERR_TIMEOUT, QOR_ERR_MASTER, QOR_ERR_BUFFER,
                         QOR_ERR_PARAM_TARGET, QOR_ERR_PARAM_VALUE, QOR_ERR_PARAM_ACCESS},
                        true);
                }
                // Only the read has an output.
                if (read) {
                    untouched(call, a, r, vp, sizeof value, 0x5a);
                }
                break;
            }
            case 14: {  // QorRemoteIdChange
                const std::int32_t from = slaveId();
                // In a mix the slaves keep their IDs: the suite checks the bus afterwards.
                const std::int32_t to =
                    !mix_ && (slow_ || chance(4)) ? slaveId() : any32() | 0x8000;
                const QorResult r = x_.QorRemoteIdChange(dev, from, to);
                const std::string a =
                    d + fmt(", %x, %x)", static_cast<unsigned>(from), static_cast<unsigned>(to));
                // The empty list leaves only the id check to the library.
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorRemoteIdChange", a, r, {lib});
                } else {
                    expect("QorRemoteIdChange", a, r,
                           {QOR_OK, QOR_ERR_SLAVE_ID, QOR_ERR_TARGET_ID, QOR_ERR_TIMEOUT,
                            QOR_ERR_MASTER, QOR_ERR_BUFFER},
                           true);
                }
                break;
            }
            case 15: {  // QorGetErrorStatus
                std::uint32_t master = 0x5a5a5a5a;
                int16_t count = 0x5a5a;
                int16_t ids[128];
                std::uint32_t status[128];
                std::memset(ids, 0x5a, sizeof ids);
                std::memset(status, 0x5a, sizeof status);
                std::uint32_t* mp = maybeNull(&master);
                int16_t* cp = maybeNull(&count);
                int16_t* ip = maybeNull(ids);
                std::uint32_t* sp = maybeNull(status);
                // Two times in three the refresh argument is 0.
                const std::int32_t refresh = chance(3) ? any32() : 0;
                const QorResult r = x_.QorGetErrorStatus(dev, mp, cp, ip, sp, refresh);
                const std::string a = d + fmt(", ..., %d)", refresh);
                if (const QorResult lib = libraryDecides(dev, {mp, cp, ip, sp})) {
                    expect("QorGetErrorStatus", a, r, {lib});
                } else {
                    expect("QorGetErrorStatus", a, r, {QOR_OK, QOR_ERR_TIMEOUT, QOR_ERR_BUFFER},
                           true);
                    // On success the count must fit the 128-entry arrays.
                    if (r == QOR_OK && (count < 0 || count > 128)) {
                        std::printf("bad QorGetErrorStatus%s count %d\n", a.c_str(), count);
                        ++failed_;
                    }
                }
                // On failure the ID and status arrays must keep their preset bytes.
                untouched("QorGetErrorStatus", a, r, ip, sizeof ids, 0x5a);
                untouched("QorGetErrorStatus", a, r, sp, sizeof status, 0x5a);
                break;
            }
            case 16: {  // QorResetErrorStatus
                const QorResult r = x_.QorResetErrorStatus(dev);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorResetErrorStatus", d + ")", r, {lib});
                } else {
                    expect("QorResetErrorStatus", d + ")", r, {QOR_OK}, true);
                }
                break;
            }
            case 17: {  // QorNotifyInputChange: windows that are none, null or garbage
                const std::int32_t slave = slaveId();
                const std::int32_t point = around(0, 63);
                const std::int32_t kind = around(0, 3);
                void* window =
                    chance(2) ? nullptr
                              : reinterpret_cast<void*>(static_cast<std::uintptr_t>(random_() | 1));
                const QorResult r = x_.QorNotifyInputChange(dev, slave, point, kind, window);
                const std::string a =
                    d + fmt(", %x, %d, %d, %p)", static_cast<unsigned>(slave), point, kind, window);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorNotifyInputChange", a, r, {lib});
                } else if (static_cast<std::uint16_t>(kind) > 3) {
                    expect("QorNotifyInputChange", a, r, {QOR_ERR_CHANGE_LOGIC}, true);
                } else if (patternBad(slave)) {
                    expect("QorNotifyInputChange", a, r, {QOR_ERR_SLAVE_ID}, true);
                } else if (low16(point) < 0 || low16(point) > 63) {
                    expect("QorNotifyInputChange", a, r, {QOR_ERR_SLAVE_ID, QOR_ERR_BIT_NUMBER},
                           true);
                } else {
                    expect("QorNotifyInputChange", a, r,
                           {QOR_OK, QOR_ERR_SLAVE_ID, QOR_ERR_BIT_NUMBER}, true);
                }
                break;
            }
            case 18: {  // QorNotifyErrorStatus
                const std::int32_t mode = around(0, 1);
                void* window =
                    chance(2) ? nullptr
                              : reinterpret_cast<void*>(static_cast<std::uintptr_t>(random_() | 1));
                const QorResult r = x_.QorNotifyErrorStatus(dev, mode, window);
                const std::string a = d + fmt(", %d, %p)", mode, window);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorNotifyErrorStatus", a, r, {lib});
                } else if (static_cast<std::uint16_t>(mode) > 1) {
                    expect("QorNotifyErrorStatus", a, r, {QOR_ERR_MASK}, true);
                } else {
                    expect("QorNotifyErrorStatus", a, r, {QOR_OK}, true);
                }
                break;
            }
            case 19:
            case 20: {  // the callback setters: a real callback or none
                const bool input = below(2) == 0;
                // One time in three the callback is cleared instead of set.
                QorNotifyProc proc = chance(3) ? nullptr : &countNotice;
                // &notices_ is the user value that countNotice adds to.
                const QorResult r = input ? x_.QorSetInputChangeCallBackProc(dev, proc, &notices_)
                                          : x_.QorSetErrorStatusCallBackProc(dev, proc, &notices_);
                expect(input ? "QorSetInputChangeCallBackProc" : "QorSetErrorStatusCallBackProc",
                       d + (proc ? ", proc)" : ", null)"), r, {known(dev) ? QOR_OK : QOR_ERR_ID});
                break;
            }
            case 21: {  // QorResetDevice
                const QorResult r = x_.QorResetDevice(dev);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorResetDevice", d + ")", r, {lib});
                } else {
                    expect("QorResetDevice", d + ")", r, {QOR_OK, QOR_ERR_IN_USE}, true);
                }
                break;
            }
            case 22: {  // QorCpuReset (a 400 ms reset of the bus processor)
                // In runs without "slow" the reset goes only to ids the library refuses by itself.
                if (!slow_ && known(dev)) {
                    break;
                }
                const QorResult r = x_.QorCpuReset(dev);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorCpuReset", d + ")", r, {lib});
                } else {
                    expect("QorCpuReset", d + ")", r, {QOR_OK, QOR_ERR_TIMEOUT}, true);
                }
                break;
            }
            case 23: {  // QorWdtEnable
                std::int32_t enable = around(0, 1);
                // As with the mode above, low16 decides, so every form of 1 is replaced.
                if (!slow_ && low16(enable) == 1) {
                    enable = 0;  // an armed watchdog clears the outputs when it expires
                }
                // Any 32-bit time; no expectation depends on it.
                const std::int32_t time = any32();
                const QorResult r = x_.QorWdtEnable(dev, enable, time);
                const std::string a = d + fmt(", %d, %d)", enable, time);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorWdtEnable", a, r, {lib});
                } else if (low16(enable) != 0 && low16(enable) != 1) {
                    expect("QorWdtEnable", a, r, {QOR_ERR_WDT_SETTING}, true);
                } else {
                    expect("QorWdtEnable", a, r, {QOR_OK, QOR_ERR_TIMEOUT}, true);
                }
                break;
            }
            case 24: {  // QorSetInitMode: the first setting out of range decides
                // The ranges are 0 to 3, 0 to 1, 0 to 16, 0 to 1 and 0 to 1, matching limits
                // below.
                const std::int32_t s[5] = {around(0, 3), around(0, 1), around(0, 16), around(0, 1),
                                           around(0, 1)};
                const std::uint16_t limits[5] = {3, 1, 16, 1, 1};
                QorResult first = QOR_OK;
                // Stops at the first setting out of range. The codes follow QOR_ERR_POINTS in
                // setting order, so if only the third setting is out of range the answer is
                // QOR_ERR_POINTS + 2.
                for (int i = 0; i < 5 && first == QOR_OK; ++i) {
                    // The comparison uses unsigned 16 bits, so -1 is 0xFFFF and out of range.
                    if (static_cast<std::uint16_t>(s[i]) > limits[i]) {
                        first = QOR_ERR_POINTS + static_cast<QorResult>(i);
                    }
                }
                if (first == QOR_OK && !slow_) {
                    break;  // a valid setting is stored: 300 ms of a busy board
                }
                const QorResult r =
                    x_.QorSetInitMode(dev, s[0], s[1], s[2], s[3], s[4], any32(), any32());
                const std::string a =
                    d + fmt(", %d, %d, %d, %d, %d)", s[0], s[1], s[2], s[3], s[4]);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorSetInitMode", a, r, {lib});
                } else if (first != QOR_OK) {
                    expect("QorSetInitMode", a, r, {first}, true);
                } else {
                    expect("QorSetInitMode", a, r, {QOR_OK, QOR_ERR_TIMEOUT}, true);
                }
                break;
            }
            case 25: {  // QorGetInitMode: the last two pointers are neither checked nor written
                int16_t s[7];
                std::memset(s, 0x5a, sizeof s);
                int16_t* p[7];
                // Each pointer is null one time in eight, independently of the others.
                for (int i = 0; i < 7; ++i) {
                    p[i] = maybeNull(&s[i]);
                }
                const QorResult r =
                    x_.QorGetInitMode(dev, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
                const std::string a = d + ", ...)";
                // Only the first five pointers, as the case's comment says.
                if (const QorResult lib = libraryDecides(dev, {p[0], p[1], p[2], p[3], p[4]})) {
                    expect("QorGetInitMode", a, r, {lib});
                } else {
                    expect("QorGetInitMode", a, r, {QOR_OK, QOR_ERR_TIMEOUT}, true);
                }
                // Passing QOR_ERR_ID as the result makes untouched check the last two entries
                // whatever r was: they must always keep the 0x5a preset.
                untouched("QorGetInitMode", a, QOR_ERR_ID, &s[5], 2 * sizeof(int16_t), 0x5a);
                // The first five entries are checked only when the call failed.
                untouched("QorGetInitMode", a, r, s, 5 * sizeof(int16_t), 0x5a);
                break;
            }
            case 26: {  // QorSetFirmUpdateMode stops the bus until a reset: slow runs only
                if (!slow_ && known(dev)) {
                    break;
                }
                const QorResult r = x_.QorSetFirmUpdateMode(dev);
                if (const QorResult lib = libraryDecides(dev, {})) {
                    expect("QorSetFirmUpdateMode", d + ")", r, {lib});
                } else {
                    expect("QorSetFirmUpdateMode", d + ")", r,
                           {QOR_OK, QOR_ERR_TIMEOUT, QOR_ERR_BUFFER}, true);
                    if (r == QOR_OK) {
                        // A successful switch is followed by a CPU reset so the bus runs again for
                        // the rest of the run. id_ is the board dev was just found to name.
                        expect("QorCpuReset", "(after update mode)", x_.QorCpuReset(id_),
                               {QOR_OK, QOR_ERR_TIMEOUT}, true);
                    }
                }
                break;
            }
            case 27: {  // QorFirmWrite: garbage lines of every length, NUL within the buffer
                char line[1024];
                // One time in four the full 1023 characters, otherwise 0 to 1023.
                const std::size_t length = below(4) == 0 ? 1023 : below(1024);
                for (std::size_t i = 0; i < length; ++i) {
                    line[i] = static_cast<char>(1 + below(255));
                }
                // Zero-fills from length to the end, so the line is always terminated inside the
                // buffer. At 1023 only line[1023] is cleared.
                std::memset(line + length, 0, sizeof line - length);
                const bool nullLine = chance(6);
                // In runs without "slow" a non-null line is sent to our board only when the id is
                // not ours.
                if (!slow_ && known(dev) && !nullLine) {
                    break;  // outside update mode the board answers after its line time
                }
                const std::int32_t mode = any32();
                const QorResult r = x_.QorFirmWrite(dev, mode, nullLine ? nullptr : line);
                const std::string a = d + fmt(", %d, %zu chars)", mode, length);
                // A null line is the library's to refuse, after the id.
                if (const QorResult lib = libraryDecides(dev, {nullLine ? nullptr : line})) {
                    expect("QorFirmWrite", a, r, {lib});
                } else {
                    expect("QorFirmWrite", a, r,
                           {QOR_OK, QOR_ERR_TIMEOUT, QOR_ERR_FIRM_DATA, QOR_ERR_FIRM_WRITE,
                            QOR_ERR_BUFFER, QOR_ERR_MASTER},
                           true);
                }
                break;
            }
            case 28: {  // QorGetFirmVersion
                std::uint16_t version = 0x5a5a;
                std::uint16_t* vp = maybeNull(&version);
                const QorResult r = x_.QorGetFirmVersion(dev, vp);
                const std::string a = d + (vp ? ", &v)" : ", null)");
                if (const QorResult lib = libraryDecides(dev, {vp})) {
                    expect("QorGetFirmVersion", a, r, {lib});
                } else {
                    expect("QorGetFirmVersion", a, r, {QOR_OK, QOR_ERR_TIMEOUT}, true);
                }
                untouched("QorGetFirmVersion", a, r, vp, sizeof version, 0x5a);
                break;
            }
            case 29: {  // QorQueryDeviceName: one board, so index 0 (low 16 bits) only
                // Yields 0, its neighbours -1 and 1, extremes, random values, or 0 with high bits.
                // Any value with low 16 bits 0, e.g. 0x70000, counts as index 0.
                const std::int32_t index = around(0, 0);
                char device[100];
                char model[100];
                std::memset(device, 0x5a, sizeof device);
                std::memset(model, 0x5a, sizeof model);
                char* dp = maybeNull(device);
                char* mp = maybeNull(model);
                const QorResult r = x_.QorQueryDeviceName(index, dp, mp);
                const std::string a = fmt("(%d)", index);
                // Null buffers are checked before the index.
                if (dp == nullptr || mp == nullptr) {
                    expect("QorQueryDeviceName", a, r, {QOR_ERR_BUFFER});
                } else if (static_cast<std::uint16_t>(index) != 0) {
                    expect("QorQueryDeviceName", a, r, {QOR_ERR_NO_MORE_DEVICE});
                } else if (expect("QorQueryDeviceName", a, r, {QOR_OK}, mix_) && r == QOR_OK &&
                           (name_ != device || std::memchr(model, 0, sizeof model) == nullptr)) {
                    std::printf("bad QorQueryDeviceName%s gave |%.100s|\n", a.c_str(), device);
                    ++failed_;
                }
                // On failure the model buffer must keep its preset.
                untouched("QorQueryDeviceName", a, r, mp, sizeof model, 0x5a);
                break;
            }
            case 30: {  // QorGetErrorString: every code is answered
                // Half any 32-bit code, half 0 to 29999, the span the documented codes fall in.
                const std::int32_t code =
                    below(2) == 0 ? any32() : static_cast<std::int32_t>(below(30000));
                char text[256];
                std::memset(text, 0x5a, sizeof text);
                char* tp = maybeNull(text);
                const QorResult r = x_.QorGetErrorString(code, tp);
                const std::string a = fmt("(%d)", code);
                // Success must leave a non-empty text terminated within the 256 bytes.
                if (expect("QorGetErrorString", a, r, {tp ? QOR_OK : QOR_ERR_BUFFER}) && tp &&
                    (std::memchr(text, 0, sizeof text) == nullptr || text[0] == '\0')) {
                    std::printf("bad QorGetErrorString%s gave no text\n", a.c_str());
                    ++failed_;
                }
                break;
            }
            default:
                break;
        }
    }

    // A reference: the Exports must outlive the Fuzzer, and in main it lives on the same stack
    // frame before it.
    const Exports& x_;
    std::string name_;
    // Seeded once from SEED; every random draw of the run comes from it.
    std::mt19937_64 random_;
    bool slow_;
    bool mix_;
    // Only expect sets this, and only in a mix; run clears it after closing.
    bool stale_ = false;  // a request answered 10002: the board went, close and open again
    // The id from the last successful QorInit of our board; -1 until one succeeds.
    int16_t id_ = -1;
    // Successful QorInits of our board not yet matched by a QorExit of it. known() needs it above
    // 0.
    long refs_ = 0;
    // One for each mismatch printed.
    long failed_ = 0;
    long slowestMs_ = 0;
    std::atomic<unsigned long> notices_{0};  // counted on the library's notification thread
    // Each result seen by expect or open, counted by code for the report.
    std::map<QorResult, long> codes_;
};

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each bad line and the report as soon as it is printed, even into a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Fewer than three arguments: status 2, with no message.
    if (argc < 4) {
        return 2;
    }
    // Loaded by name, so the platform's search decides which vexa.dll the process gets.
    auto module = vexa::win32::loadLibrary("vexa.dll");
    if (!module) {
        std::fprintf(stderr, "fuzz client: vexa.dll cannot be loaded\n");
        return 3;
    }
    Exports x;
    // Every export must resolve; otherwise status 3.
    if (!bind(*module, x)) {
        return 3;
    }
    // A non-number gives 0, and the run then makes no calls.
    const long calls = std::strtol(argv[3], nullptr, 10);
    bool slow = false;
    bool mix = false;
    long seconds = 0;
    // Options may come in any order; unknown ones are ignored, and the last "seconds=" wins.
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        slow = slow || option == "slow";
        mix = mix || option == "mix";
        if (option.rfind("seconds=", 0) == 0) {
            // Adding 8 skips "seconds=".
            seconds = std::strtol(option.c_str() + 8, nullptr, 10);
        }
    }
    // Base 0 lets SEED be decimal, hex with 0x, or octal with a leading 0.
    Fuzzer fuzzer(x, argv[1], std::strtoull(argv[2], nullptr, 0), slow, mix);
    // Outside a mix a failed first open ends with status 1 after its bad line. A mix starts anyway
    // without a reference and may open later.
    if (!fuzzer.open() && !mix) {
        return 1;
    }
    // The report gets the steps made, which is fewer than CALLS when the seconds limit ended the
    // run.
    fuzzer.report(fuzzer.run(calls, seconds));
    return fuzzer.failed() == 0 ? 0 : 1;
}
