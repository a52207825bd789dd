#include "VexaDiag/progress_box.h"

#include "VexaDiag/resources.h"

namespace vexa::diag {

CProgressBox::CProgressBox(int id) : Dialog(progressTemplate(id)) {
    setDialogKeys(false);
}

bool CProgressBox::onInitDialog() {
    setItemFont(kIdProgressText, progressFont());
    return true;
}

ShownProgressBox::ShownProgressBox(int id) : box_(std::make_unique<CProgressBox>(id)) {
    if (ui::Application* app = ui::Application::current()) {
        app->ui().invoke([this] { box_->create(); });
    }
}

ShownProgressBox::~ShownProgressBox() {
    ui::Application* app = ui::Application::current();
    // The window goes on the dialog thread. The workers that show boxes are joined
    // before the Application ends, so the call is served.
    if (app != nullptr) {
        app->ui().invoke([this] { box_.reset(); });
    }
}

}  // namespace vexa::diag
