// The module's entry point, called once by the device host after loading vexa.sys.
#include "driver/pnp.h"
#include "platform/kernel/driver.h"

extern "C" vexa::kernel::Status DriverEntry(vexa::kernel::DriverObject* driver,
                                            const char* /*registryPath*/) {
    vexa::driver::registerDriverRoutines(driver);
    return vexa::kernel::Status::Success;
}
