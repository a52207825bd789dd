// vexa-version: shows or changes the version resource of a file.
//
//   vexa-version FILE                    one "Name: value" line per string of
//                                        the first translation; exit 1 when the
//                                        file has no version resource
//   vexa-version --translations FILE     one "llll cccc" line per translation
//   vexa-version --set NAME VALUE FILE   rewrites the string in place, in every
//                                        translation (the new resource must fit
//                                        in the file's section)
// Usage errors exit 2.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/win32/version.h"

namespace {

constexpr const char* kUsageText =
    "usage: vexa-version FILE\n"
    "       vexa-version --translations FILE\n"
    "       vexa-version --set NAME VALUE FILE\n"
    "\n"
    "Shows the version resource of a module of the system root (a library, driver\n"
    "or program): its strings (FileVersion, ProductName, ...) in the first\n"
    "translation, or with --translations the language and code page of each;\n"
    "--set changes one string in place.\n"
    "\n"
    "Exit status: 0 success; 1 the file has no version resource or cannot be\n"
    "read or written; 2 a usage error.\n";

int usage() {
    std::fputs(kUsageText, stderr);
    return 2;
}

int failed(const char* file, vexa::win32::VersionError e) {
    std::fprintf(stderr, "vexa-version: %s: %s\n", file, vexa::win32::versionErrorName(e));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vexa::win32;
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (argc == 2 && argv[1][0] != '-') {
        auto info = readVersionInfo(argv[1]);
        if (!info)
            return failed(argv[1], info.error());
        if (info->translations().empty())
            return failed(argv[1], VersionError::kNoVersionInfo);
        Translation first = info->translations().front();
        for (const auto& table : info->tables()) {
            if (!(table.translation == first))
                continue;
            for (const auto& [name, value] : table.strings) {
                std::printf("%s: %s\n", name.c_str(), value.c_str());
            }
            return 0;
        }
        return failed(argv[1], VersionError::kNoVersionInfo);
    }
    if (argc == 3 && std::string_view(argv[1]) == "--translations") {
        auto info = readVersionInfo(argv[2]);
        if (!info)
            return failed(argv[2], info.error());
        for (const auto& t : info->translations())
            std::printf("%04x %04x\n", t.language, t.codePage);
        return 0;
    }
    if (argc == 5 && std::string_view(argv[1]) == "--set") {
        auto info = readVersionInfo(argv[4]);
        if (!info)
            return failed(argv[4], info.error());
        info->setString(argv[2], argv[3]);
        auto written = writeVersionInfo(argv[4], *info);
        if (!written) {
            std::fprintf(stderr, "vexa-version: %s: the new resource does not fit (%s)\n", argv[4],
                         versionErrorName(written.error()));
            return 1;
        }
        return 0;
    }
    return usage();
}
