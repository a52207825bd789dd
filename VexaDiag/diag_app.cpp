#include "VexaDiag/diag_app.h"

#include "VexaDiag/diag_dlg.h"
#include "VexaDiag/resources.h"

namespace vexa::diag {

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
        bindExports(table.data(), false, ignored);
    };
    return binder;
}

}  // namespace vexa::diag
