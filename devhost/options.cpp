/*
 * Turns the program's words into a CommandLine. parseCommandLine walks the words once by index,
 * and a --config option splices the words readConfigFile derives from its file in right after
 * itself, so those settings are parsed exactly as if typed there. Later words override earlier
 * ones for single settings. Boards are checked and expanded as they are met, and groups are
 * resolved to ids. Defaults for the root, driver and boards are filled in only after the loop, and
 * every error comes back as one line of text.
 */
#include "devhost/options.h"

#include <grp.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/win32/root.h"

namespace vexa::host {

// One static literal, so the returned pointer stays valid for the whole run.
const char* usageText() {
    return "usage: vexa-devhost [--config FILE] [--root DIR] [--driver FILE] [--board "
           "KIND[:ARG]]...\n"
           "                    [--socket-group GROUP] [--admin-group GROUP]\n"
           "       vexa-devhost [--root DIR] ctl COMMAND [ARGS...]\n"
           "\n"
           "The device host of the QORNET boards: it loads the board driver, starts every\n"
           "board and serves each board's device interface to applications. It prints\n"
           "\"ready\" once every board is started (and tells systemd so) and stops cleanly\n"
           "on SIGTERM or SIGINT.\n"
           "\n"
           "Options:\n"
           "  --config FILE        settings from FILE, one \"NAME = VALUE\" a line (root,\n"
           "                       driver, board, socket-group, admin-group; # starts a\n"
           "                       comment), taken\n"
           "                       as if given on the command line where --config stands\n"
           "  --root DIR           the system root (default: $VEXA_ROOT, else the root of\n"
           "                       the build tree or of the installation)\n"
           "  --driver FILE        the driver (default: ROOT/Windows/System32/drivers/vexa.sys)\n"
           "  --board KIND[:ARG]   a board, once per board, in order (default: one sim):\n"
           "                       sim (the built-in demo bus), sim:BUS.json (a described\n"
           "                       bus), empty (the board with nothing behind its ports),\n"
           "                       pci:DOMAIN:BUS:DEV.FN (a real board bound to\n"
           "                       uio_pci_generic), pci (every real board, in bus order)\n"
           "  --socket-group GROUP members of GROUP may open the boards\n"
           "  --admin-group GROUP  members of GROUP may run the control commands devices,\n"
           "                       pnp and power (sim stays with the host's own user)\n"
           "  -h, --help           this text\n"
           "\n"
           "Control commands (ctl), to a running host on the same root:\n"
           "  devices                         the boards and their interfaces\n"
           "  rescan                          plug back in the real boards that are there again\n"
           "  sim BOARD COMMAND [ARGS...]     a simulated board: dump, set-input ID VALUE,\n"
           "                                  get-output ID, slave-fault ID FAULT on|off,\n"
           "                                  master-fault FAULT on|off, sensing-level ID LEVEL,\n"
           "                                  add-slave JSON, remove-slave ID,\n"
           "                                  move-slave ID NEW-ID, unplug, plug\n"
           "  pnp BOARD OPERATION             stop, start, query-stop, cancel-stop,\n"
           "                                  query-remove, cancel-remove, remove,\n"
           "                                  surprise-remove, restart\n"
           "  power sleep|wake                a system power change to every board\n"
           "\n"
           "Exit status: 0 after a clean stop, 1 when the host cannot start, 2 for a bad\n"
           "command line or configuration.\n";
}

namespace {

// The settings a configuration file may hold: the options that take a value.
bool isConfigSetting(std::string_view name) {
    // Names compare exactly, so case matters. help, config and ctl are absent, so a file can
    // neither nest another --config nor switch into control mode.
    return name == "root" || name == "driver" || name == "board" || name == "socket-group" ||
           name == "admin-group";
}

std::string trimmedText(std::string_view s) {
    // Carriage returns count as blanks too, so a file with CRLF line ends parses like one with LF
    // ends.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        // An empty or all-blank input gives an empty string, which callers read as a blank line or
        // a missing name or value.
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    // A non-blank character exists here, so last >= first; for " root \r", first is 1 and last is
    // 4, which keeps "root".
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Result<std::vector<std::string>, std::string> readConfigFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        // errno still holds the reason the stream failed to open.
        return Err{"cannot read the configuration " + path + ": " + std::strerror(errno)};
    }
    std::vector<std::string> args;
    std::string line;
    // Lines are numbered from 1 so every message can point at the file's line.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A '#' anywhere cuts the rest of the line, including inside a value, so no value can hold
        // a '#'.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        const std::string text = trimmedText(line);
        if (text.empty()) {
            continue;
        }
        // Only the first '=' splits, so "board = sim:a=b.json" gives the name "board" and the
        // value "sim:a=b.json".
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            return Err{where + "expected NAME = VALUE"};
        }
        const std::string name = trimmedText(std::string_view(text).substr(0, eq));
        const std::string value = trimmedText(std::string_view(text).substr(eq + 1));
        if (!isConfigSetting(name)) {
            return Err{where + "unknown setting '" + name + "'"};
        }
        // Caught here so the message names the file and line, not just the option.
        if (value.empty()) {
            return Err{where + "'" + name + "' needs a value"};
        }
        // Each line becomes two words: "board = pci" gives "--board" and "pci".
        args.push_back("--" + name);
        args.push_back(value);
    }
    return args;
}

Result<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& givenArgs,
                                                  const std::string& executable) {
    CommandLine cl;
    std::string root;
    // A copy, because --config inserts words into it while the loop is still walking it.
    std::vector<std::string> args = givenArgs;
    bool configRead = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word and moves i past it, so the loop's ++i lands on the word after the
        // value. A missing or empty next word is an error.
        auto value = [&](const char* name) -> Result<std::string, std::string> {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return Err{std::string("option ") + name + " needs a value"};
            }
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            // Only a flag: parsing goes on, so a later bad word still makes an error.
            cl.help = true;
        } else if (a == "--config") {
            if (configRead) {
                return Err{std::string("--config may be given once")};
            }
            auto v = value("--config");
            if (!v) {
                return Err{v.error()};
            }
            auto settings = readConfigFile(*v);
            if (!settings) {
                return Err{settings.error()};
            }
            configRead = true;
            // value() has already moved i onto the file path, so the settings go right after it
            // and are read next. For example, "--config f --root /a", with f holding "root = /b",
            // becomes "... --root /b --root /a", and /a wins.
            args.insert(args.begin() + static_cast<long>(i) + 1, settings->begin(),
                        settings->end());
        } else if (a == "--root") {
            auto v = value("--root");
            if (!v) {
                return Err{v.error()};
            }
            root = *v;
        } else if (a == "--driver") {
            auto v = value("--driver");
            if (!v) {
                return Err{v.error()};
            }
            cl.host.driverPath = *v;
        } else if (a == "--board") {
            auto v = value("--board");
            if (!v) {
                return Err{v.error()};
            }
            // Each --board is parsed and expanded at once and then appended, so the boards keep
            // the order in which they were given. One `pci` can add several boards.
            auto choice = parseBoardChoice(*v);
            if (!choice) {
                return Err{choice.error()};
            }
            auto boards = expandBoardChoice(*choice);
            if (!boards) {
                return Err{boards.error()};
            }
            cl.host.boards.insert(cl.host.boards.end(), boards->begin(), boards->end());
        } else if (a == "--socket-group" || a == "--admin-group") {
            // The option's own spelling is passed in, so the error names whichever of the two
            // options was given.
            auto v = value(a.c_str());
            if (!v) {
                return Err{v.error()};
            }
            group* g = ::getgrnam(v->c_str());
            if (g == nullptr) {
                return Err{"unknown group '" + *v + "' for " + a};
            }
            (a == "--socket-group" ? cl.host.socketGroup : cl.host.adminGroup) = g->gr_gid;
        } else if (a == "ctl") {
            cl.ctl = true;
            // Every word after ctl belongs to the command and is not parsed as an option, so host
            // options must come before ctl.
            cl.ctlWords.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (cl.ctlWords.empty()) {
                return Err{std::string("ctl needs a command (devices)")};
            }
            break;
        } else {
            return Err{"unknown option '" + a + "'"};
        }
    }
    // Without --root, the root comes from the environment and the program's canonical path. The
    // error_code forms keep a failure from throwing.
    if (root.empty()) {
        std::error_code ec;
        auto exe = std::filesystem::weakly_canonical(executable, ec);
        root = win32::resolveSystemRoot(win32::processEnvironment(), exe).string();
    }
    std::error_code ec;
    // Checked after the default is filled in, so a root found by default must also be a directory.
    if (!std::filesystem::is_directory(root, ec)) {
        return Err{"root '" + root + "' is not a directory"};
    }
    // Made absolute against the working directory and normalized: "a/../b" in "/w" gives "/w/b".
    // The default driver path is built from this form.
    cl.host.root = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (cl.host.driverPath.empty()) {
        cl.host.driverPath = cl.host.root + "/Windows/System32/drivers/vexa.sys";
    }
    if (cl.host.boards.empty() && !cl.ctl) {
        // The default goes in only in host mode; a ctl run keeps an empty board list.
        cl.host.boards.push_back(*parseBoardChoice("sim"));
    }
    return cl;
}

}  // namespace vexa::host
