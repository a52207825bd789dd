// CDlgDevSelect (dialog 130): the user picks one board of the device list.
//
// Select (kIdOk) or a double click anywhere in the list (1000) ends the dialog
// with kIdOk and the first selected row's entry in result() (a zeroed entry when
// no row is selected); Cancel, Escape and Close end it with kIdCancel.
#pragma once

#include "devselect/device_list.h"
#include "platform/ui/dialog.h"

namespace vexa::devselect {

// The tool the dialog is shown in: the captions differ.
enum class Tool { kDiag, kInitSet };

inline constexpr int kIdDevSelectDialog = 130;
inline constexpr int kIdDeviceListView = 1000;

const ui::DialogTemplate& devSelectTemplate(Tool tool);

class CDlgDevSelect : public ui::Dialog {
public:
    CDlgDevSelect(const DeviceList& list, Tool tool, ui::Dialog* owner = nullptr);

    const DeviceListEntry& result() const { return result_; }

protected:
    bool onInitDialog() override;
    void onOK() override { onSelect(); }

private:
    void onSelect();

    const DeviceList& list_;
    DeviceListEntry result_;
};

}  // namespace vexa::devselect
