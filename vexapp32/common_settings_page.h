// The "Common Settings" page: the board's device name and identification, the
// renaming of the device (kept unique among the boards of the class) and the
// two tools started for the board.
#pragma once

#include <string>

#include "platform/ui/property_sheet.h"
#include "vexapp32/prop_page_context.h"
#include "vexapp32/resources.h"

namespace vexa::pp {

// The registry keys the page reads and writes, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kDeviceClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";
inline constexpr const char* kDeviceListKey = "SOFTWARE\\Morvane\\DeviceList";
// The driver reads at most this many characters of DeviceName.
inline constexpr std::size_t kMaxDeviceNameChars = 42;

class CCommonSettingsPage final : public ui::PropertyPage {
public:
    explicit CCommonSettingsPage(PropPageContext& context);

    // The steps of Apply and of the tool buttons, each only after the one before passed.
    bool checkNameEntered();
    bool checkNameAllowed();
    bool checkNameUnique();
    bool applyDeviceName();

protected:
    bool onInitDialog() override;  // loadPageFields
    ui::ApplyResult onApply() override;

private:
    void loadPageFields();
    bool storeName();  // the four steps
    void onDiagnosis();
    void onInitSetting();
    void onNameChanged();
    void startTool(const char* program);
    void show(const PageMessage& message);
    const std::string& in(const ui::Text& text) const { return text.in(language()); }

    PropPageContext& context_;
};

}  // namespace vexa::pp
