// The choice of the board at start-up, shared by both tools (after
// BuildDeviceList found at least one board).
#pragma once

#include <string>
#include <vector>

#include "devselect/device_list.h"
#include "devselect/dlg_dev_select.h"

namespace vexa::devselect {

struct StartupChoice {
    bool proceed = false;      // false: the user cancelled; the tool ends
    DeviceListEntry selected;  // zeroed when the argument named no board
};

// `arguments`: the command-line arguments after the program name. Exactly one:
// the entry whose device name equals it (case-sensitive, the last match wins; a
// zeroed entry when none does), without a dialog. Otherwise CDlgDevSelect over
// `owner`: its entry on kIdOk, proceed = false on anything else.
StartupChoice chooseDevice(const DeviceList& list, const std::vector<std::string>& arguments,
                           Tool tool, ui::Dialog* owner);

}  // namespace vexa::devselect
