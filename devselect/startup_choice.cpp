/*
 * Decides which board a tool starts with. A single argument picks the board by its device name
 * without a dialog; any other argument count lets the user pick in CDlgDevSelect.
 */
#include "devselect/startup_choice.h"

#include "platform/win32/language.h"

namespace vexa::devselect {

StartupChoice chooseDevice(const DeviceList& list, const std::vector<std::string>& arguments,
                           Tool tool, ui::Dialog* owner) {
    StartupChoice choice;
    if (arguments.size() == 1) {
        const std::string wanted = win32::narrowToUtf8(arguments[0]);
        for (std::uint32_t i = 0; i < list.count; ++i) {
            // Both sides go through the same conversion, and the loop does not stop at a match, so
            // the last match wins.
            if (win32::narrowToUtf8(list.entries[i].deviceName) == wanted) {
                choice.selected = list.entries[i];
            }
        }
        choice.proceed = true;
        return choice;
    }
    CDlgDevSelect dialog(list, tool, owner);
    if (dialog.doModal() != ui::kIdOk) {
        return choice;
    }
    choice.selected = dialog.result();
    choice.proceed = true;
    return choice;
}

}  // namespace vexa::devselect
