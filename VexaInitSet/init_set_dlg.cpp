/*
 * Runs the init-setting dialog for one board. run adds the icon and shows the dialog modally.
 * onInitDialog builds the device list, lets devselect pick a device from the arguments or the
 * user, opens it, and fills three combo boxes from the seven values that getInitMode returns.
 * Setup and Restore read the board's settings again before writing. This keeps the two values the
 * dialog does not show, the startup and recovery modes, and writes them back unchanged. Every
 * library result passes through ReportError, which shows a box only on failure. Quitting early
 * from onInitDialog goes through postQuit, whose code run returns.
 */
#include "VexaInitSet/init_set_dlg.h"

#include <cstdio>

#include "VexaInitSet/resources.h"
#include "devselect/startup_choice.h"
#include "platform/win32/language.h"

namespace vexa::initset {
namespace {

constexpr std::size_t kErrorTextSize = QOR_ERROR_TEXT_SIZE;
constexpr std::size_t kMessageSize = 512;

// Default values restored by button 1005.
constexpr int kDefaultPoints = 3;
constexpr int kDefaultCheckMode = 0;
constexpr int kDefaultWdtOutput = 0;

// Items are added in order, so each item's index is the value written to the board.
void fill(ui::ComboBox combo, const std::vector<std::string>& items) {
    for (const auto& item : items) {
        combo.addString(item);
    }
}

}  // namespace

CVexaInitSetDlg::CVexaInitSetDlg(const InitSetLibrary& library, std::vector<std::string> arguments,
                                 devselect::BoardIdLookup findBoardId)
    : Dialog(initSetTemplate()),
      library_(library),
      arguments_(std::move(arguments)),
      findBoardId_(std::move(findBoardId)),
      deviceList_(std::make_unique<devselect::DeviceList>()) {
    messageMap({
        ui::onClicked(kIdSetup, &CVexaInitSetDlg::onSetup),
        ui::onClicked(kIdRestore, &CVexaInitSetDlg::onRestore),
        ui::onClicked(kIdDeviceReset, &CVexaInitSetDlg::onDeviceReset),
        ui::onClicked(kIdExit, &CVexaInitSetDlg::onExit),
    });
}

bool CVexaInitSetDlg::onInitDialog() {
    setIcon(kIdIcon, true);
    setIcon(kIdIcon, false);

    const bool japanese = win32::userDefaultLangId() == win32::kLangJapanese;
    fill(combo(kIdPoints), pointsItems(japanese));
    fill(combo(kIdCheckMode), checkModeItems(japanese));
    fill(combo(kIdWdtOutput), wdtOutputItems(japanese));

    ui::Application* app = ui::Application::current();
    // If no device is found, a message is shown and the application quits with code 0.
    if (devselect::BuildDeviceList(*deviceList_, library_.devices, findBoardId_) == 0) {
        ui::messageBox(initSetStrings().load(kStrNoDevice), kNoDeviceCaption, ui::mb::kOk, this);
        app->postQuit(0);
        return true;
    }

    const devselect::StartupChoice choice =
        devselect::chooseDevice(*deviceList_, arguments_, devselect::Tool::kInitSet, this);
    // If the user declines or the choice fails, the application quits without opening a device.
    if (!choice.proceed) {
        app->postQuit(0);
        return true;
    }
    selectedDevice_ = choice.selected;
    setItemText(kIdBoardName, win32::narrowToUtf8(selectedDevice_.boardName));
    setItemText(kIdDeviceName, win32::narrowToUtf8(selectedDevice_.deviceName));

    const QorResult opened = library_.init(selectedDevice_.deviceName, &deviceId_);
    // This call is made on every result; only a failure shows a message, and on failure the combo
    // boxes stay at their defaults with no selection.
    ReportError("QorInit", opened);
    if (opened == QOR_OK) {
        // Of the seven values, indices 0, 2 and 4 feed the combo boxes; indices 1 and 3 are read
        // again by readHiddenSettings.
        std::int16_t v[7] = {};
        if (library_.getInitMode(deviceId_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) ==
            QOR_OK) {
            // The stored value is used directly as the combo index, so a value outside the list
            // leaves that combo with no valid selection.
            combo(kIdPoints).setCurSel(v[0]);
            combo(kIdCheckMode).setCurSel(v[2]);
            combo(kIdWdtOutput).setCurSel(v[4]);
        }
    }
    return true;
}

// Re-reads the startup and recovery modes just before each write, so setInitMode sends them back
// unchanged; returns false after showing the error.
bool CVexaInitSetDlg::readHiddenSettings(std::int16_t& startupMode, std::int16_t& recoveryMode) {
    std::int16_t v[7] = {};
    const QorResult read =
        library_.getInitMode(deviceId_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    if (read != QOR_OK) {
        ReportError("QorGetInitMode", read);
        return false;
    }
    startupMode = v[1];
    recoveryMode = v[3];
    return true;
}

void CVexaInitSetDlg::onSetup() {
    std::int16_t startupMode = 0;
    std::int16_t recoveryMode = 0;
    if (!readHiddenSettings(startupMode, recoveryMode)) {
        return;
    }
    // With no selection, curSel gives the control's value for that case, and that value is written
    // as is.
    const int points = combo(kIdPoints).curSel();
    const int checkMode = combo(kIdCheckMode).curSel();
    const int wdtOutput = combo(kIdWdtOutput).curSel();
    // The last two arguments are always written as 0, whatever the board held before.
    ReportError("QorSetInitMode", library_.setInitMode(deviceId_, points, startupMode, checkMode,
                                                       recoveryMode, wdtOutput, 0, 0));
}

void CVexaInitSetDlg::onRestore() {
    if (ui::messageBox(initSetStrings().load(kStrAskRestore), "",
                       ui::mb::kOkCancel | ui::mb::kIconQuestion, this) != ui::kIdOk) {
        return;
    }
    std::int16_t startupMode = 0;
    std::int16_t recoveryMode = 0;
    if (!readHiddenSettings(startupMode, recoveryMode)) {
        return;
    }
    // The combo boxes show the defaults before the write, so they keep them even when the write
    // fails.
    combo(kIdPoints).setCurSel(kDefaultPoints);
    combo(kIdCheckMode).setCurSel(kDefaultCheckMode);
    combo(kIdWdtOutput).setCurSel(kDefaultWdtOutput);
    ReportError("QorSetInitMode",
                library_.setInitMode(deviceId_, kDefaultPoints, startupMode, kDefaultCheckMode,
                                     recoveryMode, kDefaultWdtOutput, 0, 0));
}

void CVexaInitSetDlg::onDeviceReset() {
    if (ui::messageBox(initSetStrings().load(kStrAskReset), "",
                       ui::mb::kOkCancel | ui::mb::kIconQuestion, this) != ui::kIdOk) {
        return;
    }
    const QorResult reset = library_.cpuReset(deviceId_);
    ReportError("QorCpuReset", reset);
    // The completion notice appears only after a successful reset; a failure shows only the error
    // box.
    if (reset == QOR_OK) {
        ui::messageBox(initSetStrings().load(kStrCompleted), "", ui::mb::kOk | ui::mb::kIconWarning,
                       this);
    }
}

void CVexaInitSetDlg::onExit() {
    endDialog(ui::kIdOk);
}

void CVexaInitSetDlg::ReportError(const char* function, QorResult code) {
    char text[kErrorTextSize] = {};
    library_.getErrorString(static_cast<std::int32_t>(code), text);
    char message[kMessageSize] = {};
    // The message reads, for example, "QorInit : 5 : <text>"; it is built for every result but
    // shown only when the code is not QOR_OK.
    std::snprintf(message, sizeof message, "%s : %d : %s", function, static_cast<int>(code), text);
    if (code != QOR_OK) {
        ui::messageBox(win32::narrowToUtf8(message), "", ui::mb::kOk | ui::mb::kIconError, this);
    }
}

CVexaInitSetApp::CVexaInitSetApp(const InitSetLibrary& library, std::vector<std::string> arguments,
                                 devselect::BoardIdLookup findBoardId)
    : library_(library), arguments_(std::move(arguments)), findBoardId_(std::move(findBoardId)) {}

int CVexaInitSetApp::run(ui::Application& app) {
    app.addIcon(kIdIcon, initSetIcon());
    CVexaInitSetDlg dialog(library_, arguments_, findBoardId_);
    dialog.doModal();
    // Returns the quit code once the modal loop ends, including the 0 that onInitDialog posts when
    // it quits early.
    return app.quitCode();
}

}  // namespace vexa::initset
