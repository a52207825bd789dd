/*
 * Runs the main dialog modally after registering the program's icon, and builds the program's
 * binder. The library binder binds every row of the library's export table. The system binder
 * falls back to a built-in GlobalMemoryStatusEx when its table does not bind.
 */
#include "VexaDiag/diag_app.h"

#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/resources.h"
#include "platform/win32/system_info.h"

namespace vexa::diag {
namespace {

// GlobalMemoryStatusEx of the platform's own user-mode services, for a system
// without a KERNEL32.DLL module: the total physical memory; 0 when unknown.
int builtinGlobalMemoryStatusEx(MemoryStatusEx* status) {
    const std::optional<std::uint64_t> total = win32::totalPhysicalMemory();
    // As with the system call, dwLength must equal the structure's size. A null status, any other
    // size or an unknown total returns 0 and leaves status unchanged.
    if (status == nullptr || status->dwLength != sizeof(MemoryStatusEx) || !total) {
        return 0;
    }
    status->ullTotalPhys = *total;
    return 1;
}

}  // namespace

int CVexaDiagApp::run(ui::Application& app) {
    app.addIcon(kIdIcon, diagIcon());
    {
        CVexaDiagDlg dialog(ctx_);
        dialog.doModal();
    }
    return app.quitCode();
}

DiagBinder moduleBinder() {
    DiagBinder binder;
    binder.library = [](DiagLibrary& library, bool japanese, std::string& message) {
        const std::vector<BindingEntry> table = libraryBindings(library);
        return bindExports(table.data(), japanese, message);
    };
    binder.system = [](SystemFunctions& functions) {
        const std::vector<BindingEntry> table = systemBindings(functions);
        std::string ignored;
        // When the system table fails to bind, GlobalMemoryStatusEx is set to the built-in
        // function, whatever the table left there. The message is dropped.
        if (!bindExports(table.data(), false, ignored)) {
            functions.GlobalMemoryStatusEx = &builtinGlobalMemoryStatusEx;
        }
    };
    return binder;
}

}  // namespace vexa::diag
