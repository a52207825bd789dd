// VexaInitSet's resources: dialog 102, its string table, the items of the three
// setting lists and icon 128.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/resources.h"

namespace vexa::initset {

inline constexpr int kIdInitSetDialog = 102;
inline constexpr int kIdIcon = 128;

// Controls of dialog 102.
inline constexpr int kIdPoints = 1001;     // transmission points code
inline constexpr int kIdCheckMode = 1002;  // data check (matching) mode
inline constexpr int kIdWdtOutput = 1003;  // watchdog-error output handling
inline constexpr int kIdSetup = 1004;
inline constexpr int kIdRestore = 1005;
inline constexpr int kIdDeviceReset = 1006;
inline constexpr int kIdDeviceName = 1007;  // label "Device:"
inline constexpr int kIdBoardName = 1008;   // label "Device name:"
inline constexpr int kIdExit = 1009;

// String table.
inline constexpr int kStrNoDevice = 134;
inline constexpr int kStrAskRestore = 136;
inline constexpr int kStrAskReset = 137;
inline constexpr int kStrCompleted = 138;

const ui::DialogTemplate& initSetTemplate();
const ui::StringTable& initSetStrings();
ui::IconImage initSetIcon();

// The items of a setting list in value order (item n stands for value n); built in
// `japanese` or English.
std::vector<std::string> pointsItems(bool japanese);
std::vector<std::string> checkModeItems(bool japanese);
std::vector<std::string> wdtOutputItems(bool japanese);

// Caption of the box that says no board is installed.
inline constexpr const char* kNoDeviceCaption = "QOR Initial setting tool";

}  // namespace vexa::initset
