// The 32-bit build in a 32-bit process (run under qemu-i386): the emulation query,
// the redirection of the system directory and its switch per thread, and the calling
// convention and names of the library's exports.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dll/vexa.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/sync.h"
#include "platform/win32/wow64.h"
#include "tests/win32/temp_dir.h"

static_assert(sizeof(void*) == 4, "the 32-bit build");

// Calls `function` with `count` zero arguments of 4 bytes each on a 16-byte aligned
// stack and returns how many bytes of arguments the function removed from the stack:
// 4 * count for the stdcall convention, 0 for cdecl.
extern "C" std::uint32_t wow64ArgumentBytesRemoved(void* function, std::uint32_t count);
asm(R"(
    .text
    .globl wow64ArgumentBytesRemoved
    .type wow64ArgumentBytesRemoved, @function
wow64ArgumentBytesRemoved:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl 12(%ebp), %ecx
    andl $-16, %esp
    leal (,%ecx,4), %edx
    negl %edx
    andl $15, %edx
    subl %edx, %esp
    movl %esp, %ebx
    jecxz 2f
1:  pushl $0
    loop 1b
2:  call *%eax
    movl %esp, %eax
    subl %ebx, %eax
    movl 12(%ebp), %ecx
    leal (%eax,%ecx,4), %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size wow64ArgumentBytesRemoved, .-wow64ArgumentBytesRemoved
)");

namespace vexa::win32 {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(Emulation, ProcessIsA32BitProcessOnThe64BitSystem) {
    EXPECT_TRUE(isWow64Process());
    EXPECT_EQ(systemDirectory(), "C:\\Windows\\System32");
}

TEST(Emulation, RedirectionIsSwitchedPerThreadAndRestoredToTheEarlierState) {
    EXPECT_EQ(threadFileSystemView(), FileSystemView::kRedirected);
    auto outer = disableFsRedirection();
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(threadFileSystemView(), FileSystemView::kNative);

    // Another thread still sees the redirected view, and starts with it.
    FileSystemView other = FileSystemView::kNative;
    auto t = Thread::create([&] {
        other = threadFileSystemView();
        return 0u;
    });
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(waitForSingle(**t).status, WaitStatus::kSignaled);
    EXPECT_EQ(other, FileSystemView::kRedirected);

    auto inner = disableFsRedirection();  // nested: the earlier state is "off"
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE(revertFsRedirection(*inner).ok());
    EXPECT_EQ(threadFileSystemView(), FileSystemView::kNative);
    ASSERT_TRUE(revertFsRedirection(*outer).ok());
    EXPECT_EQ(threadFileSystemView(), FileSystemView::kRedirected);
}

TEST(Emulation, FileServicesSeeSysWow64UnlessTheThreadSwitchedRedirectionOff) {
    TempDir root;
    root.file("Windows/System32/native.txt");
    root.file("Windows/System32/drivers/vexa.sys");
    root.file("Windows/System32/drivers/etc/hosts");
    root.file("Windows/SysWOW64/wow.txt");
    ScopedEnv env("VEXA_ROOT", root.path().c_str());

    struct Case {
        const char* path;
        bool redirected;  // exists with redirection on
        bool native;      // exists with redirection off
    };
    const Case cases[] = {
        {"C:\\Windows\\System32\\wow.txt", true, false},
        {"C:\\Windows\\System32\\native.txt", false, true},
        {"c:\\windows\\SYSTEM32\\drivers\\vexa.sys", false, true},
        {"C:\\Windows\\System32\\drivers\\etc\\hosts", true, true},
        {"C:\\Windows\\Sysnative\\drivers\\vexa.sys", true, false},
        {"C:\\Windows\\SysWOW64\\wow.txt", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileExists(c.path), c.redirected) << c.path;
        auto off = disableFsRedirection();
        ASSERT_TRUE(off.ok());
        EXPECT_EQ(fileExists(c.path), c.native) << c.path << " (redirection off)";
        ASSERT_TRUE(revertFsRedirection(*off).ok());
    }

    // The module search's system directory follows the same rule.
    auto system = [&] { return moduleSearchPath(fixedEnvironment({}), {}, root.path()).at(0); };
    EXPECT_EQ(system(), root.path() / "Windows/SysWOW64");
    auto off = disableFsRedirection();
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(system(), root.path() / "Windows/System32");
    ASSERT_TRUE(revertFsRedirection(*off).ok());
}

// Every export with its number of 32-bit arguments.
struct ExportArity {
    const char* name;
    std::uint32_t arguments;
};
constexpr ExportArity kExports[] = {
    {"QorInit", 2},
    {"QorExit", 1},
    {"QorReadData", 3},
    {"QorWriteData", 3},
    {"QorEchoBackData", 3},
    {"QorReadMultiData", 4},
    {"QorWriteMultiData", 4},
    {"QorEchoBackMultiData", 4},
    {"QorReadRawData", 2},
    {"QorEchoBackRawData", 2},
    {"QorGetSlaveInfo", 8},
    {"QorGetSlaveNetInfo", 3},
    {"QorReadSlaveParam", 4},
    {"QorWriteSlaveParam", 4},
    {"QorRemoteIdChange", 3},
    {"QorGetErrorStatus", 6},
    {"QorResetErrorStatus", 1},
    {"QorNotifyInputChange", 5},
    {"QorNotifyErrorStatus", 3},
    {"QorSetInputChangeCallBackProc", 3},
    {"QorSetErrorStatusCallBackProc", 3},
    {"QorResetDevice", 1},
    {"QorCpuReset", 1},
    {"QorWdtEnable", 3},
    {"QorSetInitMode", 8},
    {"QorGetInitMode", 8},
    {"QorSetFirmUpdateMode", 1},
    {"QorFirmWrite", 3},
    {"QorGetFirmVersion", 2},
    {"QorQueryDeviceName", 3},
    {"QorGetErrorString", 2},
};

TEST(Exports, AreUndecoratedAndRemoveTheirOwnArguments) {
    // With every argument zero each export returns at once (no name, null
    // pointers, device id 0 that no slot of a fresh process holds).
    void* library = dlopen(VEXA_TEST_WOW64_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const ExportArity& e : kExports) {
        void* function = dlsym(library, e.name);
        ASSERT_NE(function, nullptr) << e.name;
        EXPECT_EQ(wow64ArgumentBytesRemoved(function, e.arguments), 4 * e.arguments) << e.name;
    }
    EXPECT_EQ(sizeof kExports / sizeof kExports[0], 31u);
    dlclose(library);
}

TEST(Exports, HeaderDeclaresStdcallForExportsAndCallbacks) {
    // A cdecl callback passed where QorNotifyProc is expected would not convert.
    static_assert(
        !std::is_convertible_v<void (*)(uint32_t, uintptr_t, intptr_t, void*), QorNotifyProc>);
    static_assert(std::is_same_v<QorNotifyProc, void(__attribute__((stdcall))*)(uint32_t, uintptr_t,
                                                                                intptr_t, void*)>);
    static_assert(std::is_same_v<decltype(&QorReadData), QorResult(__attribute__((stdcall))*)(
                                                             int32_t, int32_t, uint64_t*)>);
    SUCCEED();
}

}  // namespace
}  // namespace vexa::win32
