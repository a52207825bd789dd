// qor's maintenance commands: the board's start-up settings, its watchdog, the reset of
// its bus processor and of the device, and firmware update.
#pragma once

#include <string_view>
#include <vector>

namespace qor {

using Args = std::vector<std::string_view>;

// settings NAME [POINTS STARTUP CHECK RECOVERY WDT]: reads the five start-up settings
// and says what they mean, or stores new ones (the bus processor is reset with them)
// and shows them as the board now reports them.
int settingsCommand(const Args& args);
// wdt NAME on TIME | wdt NAME off: starts the board watchdog with TIME milliseconds,
// or stops it.
int wdtCommand(const Args& args);
// cpu-reset NAME: resets the board's bus processor.
int cpuResetCommand(const Args& args);
// reset-device NAME: takes the device back to a clean state (also out of the state a
// wake from standby leaves it in).
int resetDeviceCommand(const Args& args);
// firmware NAME FILE [--mode 0|1]: sends FILE line by line (mode 0 programs, 1
// verifies) with a progress bar and the time left, stops at the first line the board
// refuses and names it, then resets the bus processor and shows the firmware version.
int firmwareCommand(const Args& args);
// firmware-version NAME: the bus processor's firmware version word.
int firmwareVersionCommand(const Args& args);

}  // namespace qor
