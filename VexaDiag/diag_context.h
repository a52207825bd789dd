// What the monitor program's dialogs share for the whole run: the bound library,
// the boards found at start-up, the monitored board, the display language and
// the timing of the worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VexaDiag/library_binding.h"
#include "devselect/device_list.h"

namespace vexa::diag {

// The waits of the monitor and parameter reader threads (the program's are fixed;
// tests shorten them).
struct DiagTiming {
    std::chrono::milliseconds monitorStartDelay{500};  // before the slave list is built
    std::chrono::milliseconds idlePoll{100};           // no slave monitored
    std::chrono::milliseconds monitorPeriod{300};      // after each read of the monitored slave
    std::chrono::milliseconds paramStartDelay{300};    // before the parameters are read
};

// How the program binds its libraries at start-up (the program: by file name
// through the module services; tests: stand-ins).
struct DiagBinder {
    // Binds the library's exports; false with the message of the last failing row.
    std::function<bool(DiagLibrary& library, bool japanese, std::string& message)> library;
    // Binds the optional system functions; those absent stay null.
    std::function<void(SystemFunctions& functions)> system;
};

// Written on the dialog thread during start-up, before any worker thread exists;
// read by every thread afterwards.
struct DiagContext {
    DiagBinder binder;
    devselect::BoardIdLookup findBoardId;
    DiagTiming timing;
    std::vector<std::string> arguments;  // the command-line arguments after the program name

    DiagLibrary library;
    SystemFunctions system;
    devselect::DeviceList deviceList;
    devselect::DeviceListEntry selectedDevice;
    std::int16_t deviceId = 0;
    bool japanese = false;  // texts built in code: the user default language is 1041
};

// The program's binder: VEXA.DLL's 28 exports and KERNEL32.DLL's GlobalMemoryStatusEx.
DiagBinder moduleBinder();

}  // namespace vexa::diag
