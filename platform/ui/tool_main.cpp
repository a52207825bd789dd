/*
 * Starts a tool with either a headless backend driven by a step script or the wx backend, chosen
 * by VEXA_UI, and maps setup and script failures to exit statuses.
 */
#include "platform/ui/tool_main.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/ui/application.h"
#include "platform/ui/headless/headless_backend.h"
#include "platform/ui/headless/script_runner.h"
#include "platform/ui/wx/wx_backend.h"
#include "platform/win32/root.h"

namespace vexa::ui {
namespace {

// Exit statuses of this layer: 3 when the script cannot be read or fails, 2 when no window backend
// can be used.
constexpr int kScriptFailed = 3;
constexpr int kNoWindows = 2;

int runHeadless(const std::function<int(Application&)>& toolMain) {
    const auto env = win32::processEnvironment();
    std::shared_ptr<StepQueue> steps;
    const auto script = env("VEXA_UI_SCRIPT");
    // Without VEXA_UI_SCRIPT the runner gets an empty script.
    if (!script) {
        steps = StepQueue::fromText("");
    } else if (*script == "-") {
        steps = StepQueue::fromStream(std::cin);
    } else {
        std::error_code ec;
        if (std::filesystem::is_directory(*script, ec)) {
            std::cerr << "VEXA_UI_SCRIPT: " << *script << " is a directory" << std::endl;
            return kScriptFailed;
        }
        // Binary mode reads the script's bytes unchanged.
        std::ifstream file(*script, std::ios::binary);
        if (!file) {
            std::cerr << "VEXA_UI_SCRIPT: cannot read " << *script << std::endl;
            return kScriptFailed;
        }
        std::ostringstream text;
        text << file.rdbuf();
        steps = StepQueue::fromText(text.str());
    }
    auto runner = std::make_unique<ScriptRunner>(steps, std::cout, std::cerr);
    // Kept because the runner itself moves into the backend; used below while app is still in
    // scope.
    ScriptRunner* scriptRunner = runner.get();
    int status = 0;
    {
        Application app(std::make_unique<HeadlessBackend>(std::move(runner)));
        status = toolMain(app);
        // Runs inside the block, before app is destroyed; a script failure replaces the tool's own
        // status.
        scriptRunner->finish();
        if (scriptRunner->failed()) {
            status = kScriptFailed;
        }
    }
    std::cout.flush();
    return status;
}

int runWindows(const std::function<int(Application&)>& toolMain) {
    auto backend = WxBackend::create();
    if (!backend) {
        std::cerr << win32::executablePath().filename().string() << ": " << backend.error()
                  << std::endl;
        return kNoWindows;
    }
    Application app(std::move(backend).value());
    return toolMain(app);
}

}  // namespace

int runTool(int, char**, const std::function<int(Application&)>& toolMain) {
    const auto ui = win32::processEnvironment()("VEXA_UI");
    // headless selects the script runner; wx or no value selects windows; any other value ends
    // with status 2.
    if (ui && *ui == "headless") {
        return runHeadless(toolMain);
    }
    if (ui && *ui != "wx") {
        std::cerr << "VEXA_UI: unknown value \"" << *ui << "\" (headless or wx)" << std::endl;
        return kNoWindows;
    }
    return runWindows(toolMain);
}

bool printedHelp(int argc, char** argv, const char* usage) {
    // Only a single argument that is exactly --help or -h counts.
    if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) {
        return false;
    }
    std::fputs(usage, stdout);
    return true;
}

}  // namespace vexa::ui
