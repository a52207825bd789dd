// The binding of the library at run time: VexaDiag does not link vexa.dll; it
// loads it by file name through the platform's module services and resolves
// every export it needs by name into a table of function slots.
//
// Binding runs on the dialog thread at start-up, before any other thread of the
// program exists; the slots are read afterwards by every thread without locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dll/vexa.h"

namespace vexa::diag {

// The function slots of the library (null until bound).
struct DiagLibrary {
    decltype(&::QorInit) QorInit = nullptr;
    decltype(&::QorExit) QorExit = nullptr;
    decltype(&::QorResetDevice) QorResetDevice = nullptr;
    decltype(&::QorGetErrorString) QorGetErrorString = nullptr;
    decltype(&::QorQueryDeviceName) QorQueryDeviceName = nullptr;
    decltype(&::QorGetSlaveInfo) QorGetSlaveInfo = nullptr;
    decltype(&::QorReadData) QorReadData = nullptr;
    decltype(&::QorWriteData) QorWriteData = nullptr;
    decltype(&::QorEchoBackData) QorEchoBackData = nullptr;
    decltype(&::QorReadMultiData) QorReadMultiData = nullptr;
    decltype(&::QorWriteMultiData) QorWriteMultiData = nullptr;
    decltype(&::QorEchoBackMultiData) QorEchoBackMultiData = nullptr;
    decltype(&::QorGetErrorStatus) QorGetErrorStatus = nullptr;
    decltype(&::QorResetErrorStatus) QorResetErrorStatus = nullptr;
    decltype(&::QorNotifyInputChange) QorNotifyInputChange = nullptr;
    decltype(&::QorSetInputChangeCallBackProc) QorSetInputChangeCallBackProc = nullptr;
    decltype(&::QorNotifyErrorStatus) QorNotifyErrorStatus = nullptr;
    decltype(&::QorSetErrorStatusCallBackProc) QorSetErrorStatusCallBackProc = nullptr;
    decltype(&::QorWdtEnable) QorWdtEnable = nullptr;
    decltype(&::QorRemoteIdChange) QorRemoteIdChange = nullptr;
    decltype(&::QorSetInitMode) QorSetInitMode = nullptr;
    decltype(&::QorGetInitMode) QorGetInitMode = nullptr;
    decltype(&::QorWriteSlaveParam) QorWriteSlaveParam = nullptr;
    decltype(&::QorReadSlaveParam) QorReadSlaveParam = nullptr;
    decltype(&::QorReadRawData) QorReadRawData = nullptr;
    decltype(&::QorEchoBackRawData) QorEchoBackRawData = nullptr;
    decltype(&::QorGetSlaveNetInfo) QorGetSlaveNetInfo = nullptr;
    decltype(&::QorCpuReset) QorCpuReset = nullptr;
};

// MEMORYSTATUSEX as GlobalMemoryStatusEx fills it: 64 bytes, dwLength = 64.
struct MemoryStatusEx {
    std::uint32_t dwLength;
    std::uint32_t dwMemoryLoad;
    std::uint64_t ullTotalPhys;
    std::uint64_t ullAvailPhys;
    std::uint64_t ullTotalPageFile;
    std::uint64_t ullAvailPageFile;
    std::uint64_t ullTotalVirtual;
    std::uint64_t ullAvailVirtual;
    std::uint64_t ullAvailExtendedVirtual;
};
static_assert(sizeof(MemoryStatusEx) == 64);
using GlobalMemoryStatusExFn = int (*)(MemoryStatusEx* status);

// The optional system functions (null when absent).
struct SystemFunctions {
    GlobalMemoryStatusExFn GlobalMemoryStatusEx = nullptr;
};

// One row of a binding table. A table ends with a row whose libraryFile is empty.
struct BindingEntry {
    const char* libraryFile;  // passed to the loader, e.g. "VEXA.DLL"
    const char* exportName;   // exact export name
    void* slot;               // the function pointer that receives the address (null on failure)
    const char* versionText;  // first library version with the export; "" = no version note
};

// The 28 rows of VEXA.DLL in table order, then the end row, with slots in `library`.
std::vector<BindingEntry> libraryBindings(DiagLibrary& library);
// KERNEL32.DLL's GlobalMemoryStatusEx, then the end row.
std::vector<BindingEntry> systemBindings(SystemFunctions& functions);

// Binds every row in table order, also after a failure. True when every row was
// bound; otherwise `message` holds the message of the last failing row (the texts
// follow `japanese`, the display language).
bool bindExports(const BindingEntry* table, bool japanese, std::string& message);

}  // namespace vexa::diag
