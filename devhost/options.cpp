#include "devhost/options.h"

#include <grp.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>

namespace vexa::host {

const char* usageText() {
    return "usage: vexa-devhost [--root DIR] [--driver FILE] [--board KIND[:ARG]]... "
           "[--socket-group GROUP]\n"
           "                    [--admin-group GROUP]\n"
           "       vexa-devhost [--root DIR] ctl COMMAND [ARGS...]\n"
           "board KIND[:ARG]: sim | sim:BUS.json | empty\n"
           "ctl COMMAND: devices | sim BOARD COMMAND [ARGS...] | power sleep|wake\n";
}

Result<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args,
                                                  const std::string& executable) {
    CommandLine cl;
    std::string root;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> Result<std::string, std::string> {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return Err{std::string("option ") + name + " needs a value"};
            }
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            cl.help = true;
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
            auto choice = parseBoardChoice(*v);
            if (!choice) {
                return Err{choice.error()};
            }
            cl.host.boards.push_back(*choice);
        } else if (a == "--socket-group" || a == "--admin-group") {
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
            cl.ctlWords.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (cl.ctlWords.empty()) {
                return Err{std::string("ctl needs a command (devices)")};
            }
            break;
        } else {
            return Err{"unknown option '" + a + "'"};
        }
    }
    if (root.empty()) {
        const char* env = std::getenv("VEXA_ROOT");
        if (env != nullptr && env[0] != '\0') {
            root = env;
        } else {
            std::error_code ec;
            auto exe = std::filesystem::weakly_canonical(executable, ec);
            root = (exe.parent_path().parent_path() / "root").string();
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        return Err{"root '" + root + "' is not a directory"};
    }
    cl.host.root = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (cl.host.driverPath.empty()) {
        cl.host.driverPath = cl.host.root + "/Windows/System32/drivers/vexa.sys";
    }
    if (cl.host.boards.empty() && !cl.ctl) {
        cl.host.boards.push_back(*parseBoardChoice("sim"));
    }
    return cl;
}

}  // namespace vexa::host
