// VexaDiag's diagnostic report against vexa-devhost with a simulated bus: the file
// line by line against its format (one board with a slave in error; two boards),
// a cancelled save dialog, a file that cannot be opened and a full disk.
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/tools/diag_process.h"

namespace vexa::test {
namespace {

// Starts vexa-devhost with one or two boards simulating kBus, has VexaDiag save its diagnostic
// report through a scripted save dialog, and checks the file. lines reads the file and requires CR
// LF endings; LineCursor then walks its lines in order, with exact, pattern, machine and the
// deviceBlock, fileLines and slaveBlock helpers each consuming one section's lines, and end
// requiring nothing to be left. The last test checks the output when the save is cancelled, the
// path cannot be opened or writing fails.
constexpr const char* kBus = R"({"slaves": [
  {"id": "0x010", "kind": "output", "points": 16, "model": "0x0402"},
  {"id": "0x200", "kind": "input", "points": 4, "model": "0x0100", "sensing_level": 388},
  {"id": "0x210", "kind": "input", "points": 8, "model": "0x0101"}]})";

class DiagReport : public DiagProcess {
protected:
    void startBus(int boards) {
        const std::string bus = root_ + "/report-bus.json";
        std::ofstream(bus) << kBus;
        std::vector<std::string> args;
        for (int i = 0; i < boards; ++i) {
            args.insert(args.end(), {"--board", "sim:" + bus});
        }
        startHost(args);
    }
    // The report saved to `path` by script: the program's output.
    Run report(const std::string& path, const std::string& answers = "answer ok\n") {
        // Clicks 1014 (the report button), answers the save dialog with path, gives the answers
        // for the boxes that follow, then closes with 1013.
        return run("wait-for 1018 0\nclick 1014\nsave " + path + "\n" + answers + "click 1013\n",
                   {"QOR000"});
    }
    // True when the root holds the 32-bit library, which decides the Driver Files line and the
    // SysWOW64 file line.
    bool wow64() const { return std::filesystem::exists(root_ + "/Windows/SysWOW64/vexa.dll"); }
    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> out;
        std::string line;
        // Every line must end in CR before getline strips the LF; the CR is then removed so
        // callers compare plain text. A file that cannot be opened yields an empty vector.
        while (std::getline(in, line)) {
            EXPECT_TRUE(!line.empty() && line.back() == '\r') << "CR LF: " << line;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    }
};

// Matches the report's lines in order: exact texts, patterns, and the processor and
// memory lines whose presence depends on the machine.
class LineCursor {
public:
    explicit LineCursor(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    void exact(const std::string& text) {
        // ASSERT_LT returns only from this method, so later calls keep reporting at the same end
        // position, each naming its own missing line.
        ASSERT_LT(at_, lines_.size()) << "missing: " << text;
        EXPECT_EQ(lines_[at_], text) << "line " << at_ + 1;
        ++at_;
    }
    void pattern(const std::string& re) {
        ASSERT_LT(at_, lines_.size()) << "missing: " << re;
        // regex_match needs the whole line to match, not just a part of it.
        EXPECT_TRUE(std::regex_match(lines_[at_], std::regex(re)))
            << "line " << at_ + 1 << ": " << lines_[at_] << " !~ " << re;
        ++at_;
    }
    // Lines 7-12: processor blocks, then the memory line with its empty line.
    void machine() {
        // Each processor block is a line starting with "CPU    : ", any continuation lines
        // starting with "       : " and a non-blank, then an empty line; zero blocks are accepted.
        while (at_ < lines_.size() && lines_[at_].rfind("CPU    : ", 0) == 0) {
            ++at_;
            while (at_ < lines_.size() &&
                   std::regex_match(lines_[at_], std::regex("       : \\S.*"))) {
                ++at_;
            }
            exact("");
        }
        // The memory line is optional; when present its MByte count must be positive with no
        // leading zero.
        if (at_ < lines_.size() && lines_[at_].rfind("Memory : ", 0) == 0) {
            pattern("Memory : [1-9][0-9]* MByte");
            exact("");
        }
    }
    void end() { EXPECT_EQ(at_, lines_.size()) << "more lines than the format has"; }

private:
    std::vector<std::string> lines_;
    std::size_t at_ = 0;
};

// Every simulated board reports the same board name and ID, so only the device name differs
// between blocks.
void deviceBlock(LineCursor& c, const std::string& name) {
    c.exact("    ----------------------------------");
    c.exact("    Device Name:" + name);
    c.exact("    Board Name :Q4M6-R03");
    c.exact("    Board ID   :3");
}

// The 32-bit library is in the root when the build made its 32-bit part; the
// property page provider always is.
void fileLines(LineCursor& c, bool wow64) {
    // The version is followed by a file date and time, each field checked only for its digit
    // count.
    const std::string version =
        "Ver1, 1, 0, 0      [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // Each literal backslash is written four times: C++ halves it to two, and the regex halves
    // that to one.
    c.pattern("        C:\\\\Windows\\\\System32\\\\vexadiag\\.exe : " + version +
              "\\(for Morvane\\)");
    c.pattern("        C:\\\\Windows\\\\System32\\\\vexa\\.dll   : " + version +
              "\\(for Morvane\\)");
    c.pattern("        C:\\\\Windows\\\\System32\\\\Drivers\\\\vexa\\.sys : " + version +
              "\\(for Morvane\\)");
    c.pattern("        C:\\\\Windows\\\\System32\\\\vexapp32\\.dll : " + version +
              "\\(for Morvane\\)");
    if (wow64) {
        c.pattern("        C:\\\\Windows\\\\SysWOW64\\\\vexa\\.dll   : " + version +
                  "\\(for Morvane\\)");
    } else {
        // exact compares plain text, so here a single backslash is written twice.
        c.exact("        C:\\Windows\\SysWOW64\\vexa.dll   : Not installed.");
    }
}

// A null data pointer omits the Input data line, as for the output-only slave.
void slaveBlock(LineCursor& c, int index, const char* id, const char* model, const char* in,
                const char* out, const char* data, const char* status) {
    c.exact("    <" + std::to_string(index) + ">");
    c.exact(std::string("    Slave Id  : ") + id);
    c.exact(std::string("    Model     : ") + model);
    c.exact(std::string("    Input num : ") + in);
    c.exact(std::string("    Output num: ") + out);
    if (data != nullptr) {
        c.exact(std::string("    Input data: ") + data);
    }
    c.exact(std::string("    Status    : ") + status);
    c.exact("");
}

TEST_F(DiagReport, FileFollowsTheFormatLineByLine) {
    startBus(1);
    ASSERT_EQ(ctl({"sim", "QOR000", "slave-fault", "0x200", "io-short-circuit", "on"}).status, 0);
    ASSERT_EQ(ctl({"sim", "QOR000", "set-input", "0x210", "0xa5"}).status, 0);
    const std::string path = root_ + "/VEXAREP.TXT";
    Run r = report(path);
    EXPECT_EQ(r.status, 0) << r.err;
    // A successful save prints the dialog, the completion box and then an open of the saved file,
    // in that order.
    EXPECT_EQ(r.out,
              "save-dialog \"VEXAREP.TXT\"\n"
              "box none \"End Diagnosis\" \"Diagnosis had completed.\"\n"
              "open \"" +
                  path + "\"\n");

    LineCursor c(lines(path));
    c.exact("MORVANE QOR(WDM) Diagnosis Report");
    c.exact("Diagnosis Program:Ver1, 1, 0, 0");
    c.pattern("Date:[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    c.exact("");
    // The OS line must name Linux followed by a version digit.
    c.pattern("OS     : .*Linux [0-9].*");
    c.exact("");
    c.machine();
    c.exact(std::string(60, '-'));
    c.exact("1.Check Files");
    c.exact(std::string("    Driver Files       :") + (wow64() ? "Installed." : "Not installed."));
    c.exact("");
    c.exact("2.Settings of Configuration");
    deviceBlock(c, "QOR000");
    c.exact("");
    c.exact("4.Details");
    c.exact("Files");
    fileLines(c, wow64());
    c.exact("Settings");
    deviceBlock(c, "QOR000");
    c.exact("");
    c.exact("");
    c.exact("    [Master]");
    c.exact("    Status    : 0x00000000");
    c.exact("");
    c.exact("    [Slave]");
    // Counts are printed in hex, so 16 outputs appear as 10; 0x200 carries the short-circuit
    // status set at the start with input data 0, and 0x210 shows the a5 set on the bus.
    slaveBlock(c, 0, "10", "VXQ-DO16-A2", "0", "10", nullptr, "0x00000000");
    slaveBlock(c, 1, "200", "VXQ-DI04-A0", "4", "0", "0", "0x00080000");
    slaveBlock(c, 2, "210", "VXQ-DI08-A1", "8", "0", "a5", "0x00000000");
    c.end();
}

TEST_F(DiagReport, TwoBoardsStandUnderSettingsAndTheMonitoredOneUnderConfiguration) {
    startBus(2);
    ASSERT_EQ(ctl({"sim", "QOR001", "master-fault", "dpdn-short-circuit", "on"}).status, 0);
    const std::string path = root_ + "/two.txt";
    Run r = report(path);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> all = lines(path);
    std::vector<std::string> from;
    // assign runs again for each match, so the check starts at the last occurrence of the heading;
    // earlier lines are not checked here.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == "2.Settings of Configuration") {
            from.assign(all.begin() + static_cast<long>(i), all.end());
        }
    }
    LineCursor c(from);
    c.exact("2.Settings of Configuration");
    deviceBlock(c, "QOR000");
    c.exact("");
    c.exact("4.Details");
    c.exact("Files");
    fileLines(c, wow64());
    c.exact("Settings");
    deviceBlock(c, "QOR000");
    // Both boards are listed under Settings, but only QOR000 under Configuration.
    deviceBlock(c, "QOR001");
    c.exact("");
    c.exact("");
    c.exact("    [Master]");
    // The master status is QOR000's, so it reads 0 although QOR001 has a master fault; lines after
    // it are not checked.
    c.exact("    Status    : 0x00000000");
}

TEST_F(DiagReport, NoCompletionNorViewerWithoutAFileAndAFullDiskIsReported) {
    startBus(1);
    struct Case {
        const char* name;
        std::string path;
        std::string answers;
        std::string out;
    };
    const std::string missingDir = root_ + "/no-such-folder/rep.txt";
    const Case cases[] = {
        {"cancelled", "", "", "save-dialog \"VEXAREP.TXT\"\n"},
        {"cannot open", missingDir, "answer ok\n",
         "save-dialog \"VEXAREP.TXT\"\nbox none \"VexaDiag\" \"Cannot open report "
         "file.(QORREP.TXT)\"\n"},
        {"disk full", "/dev/full", "answer ok\n",
         "save-dialog \"VEXAREP.TXT\"\nbox error \"End Diagnosis\" \"Writing the report file "
         "failed; "
         "the file is incomplete.\"\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An empty path means the save dialog is cancelled instead of being answered.
        const std::string save = k.path.empty() ? "answer cancel\n" : "save " + k.path + "\n";
        Run r = run("wait-for 1018 0\nclick 1014\n" + save + k.answers + "dump\nclick 1013\n",
                    {"QOR000"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the output before the dump of window 102 is compared, so on failure neither the
        // completion box nor an open may appear.
        EXPECT_EQ(r.out.substr(0, r.out.find("window 102")), k.out);
        // The report button must remain enabled after every outcome.
        EXPECT_TRUE(contains(r.out, "1014 button enabled \"Diagnostic report\"\n")) << r.out;
    }
}

}  // namespace
}  // namespace vexa::test
