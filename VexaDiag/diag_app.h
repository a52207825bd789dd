// CVexaDiagApp: the monitor program's application object. Runs the main dialog
// modally; the program ends when it ends.
#pragma once

#include "VexaDiag/diag_context.h"
#include "platform/ui/application.h"

namespace vexa::diag {

class CVexaDiagApp {
public:
    explicit CVexaDiagApp(DiagContext& context) : ctx_(context) {}
    // The program's exit status.
    int run(ui::Application& app);

private:
    DiagContext& ctx_;
};

}  // namespace vexa::diag
