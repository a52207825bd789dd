// CVexaInitSetDlg (dialog 102): shows the chosen board's three start-up settings,
// writes them (Setup), restores their defaults (Restore) and resets the board's
// bus processor (Device reset). Runs on the dialog thread; one run handles one board.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VexaInitSet/library_api.h"
#include "devselect/device_list.h"
#include "platform/ui/dialog.h"

namespace vexa::initset {

class CVexaInitSetDlg : public ui::Dialog {
public:
    // `arguments`: the command-line arguments after the program name.
    CVexaInitSetDlg(const InitSetLibrary& library, std::vector<std::string> arguments,
                    devselect::BoardIdLookup findBoardId);

    const devselect::DeviceListEntry& selectedDevice() const { return selectedDevice_; }
    std::int16_t deviceId() const { return deviceId_; }

protected:
    bool onInitDialog() override;

private:
    void onSetup();
    void onRestore();
    void onDeviceReset();
    void onExit();
    // Shows "%s : %d : %s" (function, code, the library's text) in an error box
    // unless `code` is 0.
    void ReportError(const char* function, QorResult code);
    // The two settings the dialog does not show; false (reported) when the read fails.
    bool readHiddenSettings(std::int16_t& startupMode, std::int16_t& recoveryMode);

    InitSetLibrary library_;
    std::vector<std::string> arguments_;
    devselect::BoardIdLookup findBoardId_;
    std::unique_ptr<devselect::DeviceList> deviceList_;
    devselect::DeviceListEntry selectedDevice_;
    std::int16_t deviceId_ = 0;  // as QorInit left it
};

// The application: runs dialog 102 modally; the program ends when it closes.
class CVexaInitSetApp {
public:
    CVexaInitSetApp(const InitSetLibrary& library, std::vector<std::string> arguments,
                    devselect::BoardIdLookup findBoardId);
    // The program's exit status.
    int run(ui::Application& app);

private:
    InitSetLibrary library_;
    std::vector<std::string> arguments_;
    devselect::BoardIdLookup findBoardId_;
};

}  // namespace vexa::initset
