// VexaDiag's resources: the main dialog 102 (an English and a Japanese layout),
// the slave parameter dialog 135, the progress boxes 137, 139 and 140, the report
// window 133, the string table, the progress font and icon 128.
#pragma once

#include "platform/ui/resources.h"

namespace vexa::diag {

inline constexpr int kIdMainDialog = 102;
inline constexpr int kIdIcon = 128;

// Controls of dialog 102.
inline constexpr int kIdSlaveList = 1000;
inline constexpr int kIdBoardName = 1002;   // label "Device:"
inline constexpr int kIdDeviceName = 1003;  // label "Device Name:"
inline constexpr int kIdAutoDetect = 1004;
inline constexpr int kIdErrorReset = 1005;
inline constexpr int kIdSlaveCount = 1006;
inline constexpr int kIdMasterError = 1007;
inline constexpr int kIdReconfig = 1008;
inline constexpr int kIdExtendedStatus = 1009;
inline constexpr int kIdErrorDetail = 1010;
inline constexpr int kIdInputValue = 1011;
inline constexpr int kIdOutputValue = 1012;
inline constexpr int kIdExit = 1013;
inline constexpr int kIdReport = 1014;
inline constexpr int kIdSlaveParams = 1015;
inline constexpr int kIdErrorCount = 1016;
inline constexpr int kIdMonitoredId = 1017;
inline constexpr int kIdSensingLevel = 1018;

// The six buttons, always enabled and disabled together, in this order.
inline constexpr int kSixButtons[] = {kIdAutoDetect, kIdSlaveParams, kIdErrorReset,
                                      kIdReconfig,   kIdReport,      kIdExit};

// Dialog 135 and its controls.
inline constexpr int kIdParamDialog = 135;
inline constexpr int kIdParamList = 1000;
inline constexpr int kIdParamSlaveId = 1018;
inline constexpr int kIdParamAddress = 1019;
inline constexpr int kIdParamExit = 1020;
inline constexpr int kIdParamWrite = 1021;
inline constexpr int kIdParamNumber = 1022;
inline constexpr int kIdParamValue = 1023;

// Progress boxes and their one text.
inline constexpr int kIdAutoRecBox = 137;
inline constexpr int kIdUpdateListBox = 139;
inline constexpr int kIdReadParamBox = 140;
inline constexpr int kIdProgressText = 1024;

// The report's progress window and its list box.
inline constexpr int kIdReportWindow = 133;
inline constexpr int kIdReportList = 1000;

// String table.
inline constexpr int kStrNoDevice = 132;
inline constexpr int kStrReportDoneCaption = 133;
inline constexpr int kStrReportDone = 134;
inline constexpr int kStrNoViewer = 135;
inline constexpr int kStrSaveTitle = 136;
inline constexpr int kStrCannotOpenReport = 137;
inline constexpr int kStrReportTitle = 138;
inline constexpr int kStrReportProgram = 139;
inline constexpr int kStrReportDate = 140;
inline constexpr int kStrCheckFiles = 141;
inline constexpr int kStrDriverFiles = 142;
inline constexpr int kStrInstalled = 143;
inline constexpr int kStrNotInstalled = 144;
inline constexpr int kStrFiles = 145;
inline constexpr int kStrConfiguration = 146;
inline constexpr int kStrDeviceNameLine = 147;
inline constexpr int kStrBoardNameLine = 150;
inline constexpr int kStrBoardIdLine = 153;
inline constexpr int kStrSettings = 154;
inline constexpr int kStrDetails = 156;
inline constexpr int kStrNoSlaveSelected = 158;
inline constexpr int kStrDiagCaption = 159;
inline constexpr int kStrParamOutOfRange = 160;
inline constexpr int kStrRescanNotice = 161;
// A failed write of the report file (not in the original table).
inline constexpr int kStrReportWriteFailed = 170;

// Caption of the box that says no board is installed.
inline constexpr const char* kNoDeviceCaption = "QOR diagnosis program";
// Caption of the re-detection notice (string 161).
inline constexpr const char* kNoticeCaption = "Notice";

// Dialog 102; its Japanese layout is its `japanese` resource.
const ui::DialogTemplate& mainTemplate();
const ui::DialogTemplate& paramTemplate();
// 137, 139 or 140.
const ui::DialogTemplate& progressTemplate(int id);
const ui::DialogTemplate& reportTemplate();
const ui::StringTable& diagStrings();
ui::IconImage diagIcon();

// The progress boxes' font: 16 pixels (12 points), "ＭＳ ゴシック".
ui::DialogFont progressFont();

}  // namespace vexa::diag
