// The library calls VexaInitSet makes. The program links vexa.dll and fills this
// with its exports (linkedLibrary); tests fill it with their own.
#pragma once

#include <cstdint>

#include "devselect/device_list.h"
#include "dll/vexa.h"

namespace vexa::initset {

struct InitSetLibrary {
    devselect::DeviceLibrary devices;  // QorQueryDeviceName, QorInit, QorExit
    QorResult(QORAPI* init)(const char* deviceName, std::int16_t* deviceId);
    QorResult(QORAPI* getErrorString)(std::int32_t code, char* text);
    QorResult(QORAPI* getInitMode)(std::int32_t deviceId, std::int16_t* points,
                                   std::int16_t* startupMode, std::int16_t* checkMode,
                                   std::int16_t* recoveryMode, std::int16_t* wdtOutput,
                                   std::int16_t* reserved1, std::int16_t* reserved2);
    QorResult(QORAPI* setInitMode)(std::int32_t deviceId, std::int32_t points,
                                   std::int32_t startupMode, std::int32_t checkMode,
                                   std::int32_t recoveryMode, std::int32_t wdtOutput,
                                   std::int32_t reserved1, std::int32_t reserved2);
    QorResult(QORAPI* cpuReset)(std::int32_t deviceId);
};

// The exports of the linked library (library_linked.cpp, part of the program only).
InitSetLibrary linkedLibrary();

}  // namespace vexa::initset
