// The shell's program services for the tools: finding a program by its name,
// the program that opens a document, and starting a program. Programs are
// started directly (exec with an argument vector), never through a command
// interpreter, so no argument is ever read as shell syntax.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/win32/root.h"

namespace vexa::win32 {

// The file of a program named as the tools name them ("VexaDiag.exe",
// "VexaInitSet", "notepad.exe"), searched in this order:
//   1. <root>/Windows/System32/NAME, then NAME.exe when NAME has no extension;
//   2. the text viewer's mapping: "notepad.exe" (any case, with or without
//      .exe) is the host's text viewer: VEXA_TEXT_VIEWER when set, else the first
//      of xdg-open, gedit, gnome-text-editor, mousepad, xed, kate, leafpad found
//      on PATH.
// A NAME holding a slash is a path and is taken as it is when it exists.
// Nothing when none is found.
std::optional<std::filesystem::path> findProgram(const std::string& name,
                                                 const EnvLookup& env = processEnvironment());

// The program that opens `document`, by its extension: .txt, .log and .text
// documents open in the text viewer (findProgram("notepad.exe")), .exe
// documents are programs of their own. Nothing for another extension or when
// the program is not found.
std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& document,
                                                    const EnvLookup& env = processEnvironment());

// Starts `program` with `arguments` (argv[1] on) in a session of its own and
// returns once it runs (its exit is collected in the background); the error
// names what failed (the program cannot be executed, no process).
Status<std::string> startProgram(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments);

}  // namespace vexa::win32
