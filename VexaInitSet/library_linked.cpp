/*
 * Fills an InitSetLibrary with the linked library's exports; QorInit goes into both devices.init
 * and init, so both members call the same function.
 */
#include "VexaInitSet/library_api.h"

namespace vexa::initset {

InitSetLibrary linkedLibrary() {
    InitSetLibrary library{};
    library.devices.queryDeviceName = &QorQueryDeviceName;
    library.devices.init = &QorInit;
    library.devices.exit = &QorExit;
    library.init = &QorInit;
    library.getErrorString = &QorGetErrorString;
    library.getInitMode = &QorGetInitMode;
    library.setInitMode = &QorSetInitMode;
    library.cpuReset = &QorCpuReset;
    return library;
}

}  // namespace vexa::initset
