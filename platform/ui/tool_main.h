// The entry point of every tool with windows: chooses the backend from the
// environment and runs the tool's main function on it.
//
//   VEXA_UI unset or "wx"  real windows (a display is needed)
//   VEXA_UI=headless       windows in memory, driven by the script that
//                          VEXA_UI_SCRIPT names ("-": standard input; unset: an
//                          empty script); see headless/script.h and script_runner.h
//
// Exit status: the tool's own; 3 when the script failed (a step failed, or the
// script cannot be read); 2 when the windows cannot be opened or VEXA_UI names
// no backend.
#pragma once

#include <functional>

namespace vexa::ui {

class Application;

int runTool(int argc, char** argv, const std::function<int(Application&)>& toolMain);

// True, with `usage` printed on standard output, when the tool's one argument is
// --help or -h: the tool then exits 0 without opening a window.
bool printedHelp(int argc, char** argv, const char* usage);

}  // namespace vexa::ui
