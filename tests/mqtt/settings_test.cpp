// vexa-mqtt's settings from the command line and the configuration file.
#include "mqtt/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::mqtt {
namespace {

// A file of its own for each object.
struct ConfigFile {
    // The process id plus a counter keeps paths apart across parallel test processes and objects.
    explicit ConfigFile(const std::string& text)
        : path(std::filesystem::temp_directory_path() /
               ("vexa-mqtt-settings-" + std::to_string(::getpid()) + "-" + std::to_string(next++) +
                ".conf")) {
        std::ofstream(path) << text;
        // 0644 on purpose: a password in a file others may read must produce the chmod warning.
        std::filesystem::permissions(path, std::filesystem::perms(0644));
    }
    // The file is removed when the object goes out of scope, even after a failed assertion.
    ~ConfigFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
    // Counter shared by all objects in the process; it is only ever incremented.
    static inline int next = 0;
};

TEST(Settings, CommandLine) {
    // The broker splits at the colon into host and port. The client id is the host name prefixed
    // with vexa-mqtt-. Writable entries are comma-separated BOARD:SLAVE pairs.
    auto s = parseSettings({"--broker", "broker.plant:8883", "--prefix", "plant", "--host-name",
                            "pc7", "--writable", "QOR000:0x008,QOR001:10"});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->host, "broker.plant");
    EXPECT_EQ(s->port, 8883);
    EXPECT_EQ(s->prefix, "plant");
    EXPECT_EQ(s->hostName, "pc7");
    EXPECT_EQ(s->clientId, "vexa-mqtt-pc7");
    EXPECT_TRUE(s->isWritable("QOR000", 0x008));
    // The slave is read as hex even without 0x, so 10 means 0x010.
    EXPECT_TRUE(s->isWritable("QOR001", 0x010));
    // Only the exact listed pairs are writable, not every board with every slave.
    EXPECT_FALSE(s->isWritable("QOR000", 0x010));
    // TLS is off when no CA file is given.
    EXPECT_FALSE(s->tls());
}

TEST(Settings, FileWithTlsAndUserTheCommandLineWins) {
    ConfigFile file(
        "# plant broker\n"
        "broker = 10.0.0.5:8883\n"
        "prefix = site\n"
        "writable = QOR000:0x008\n"
        "writable = QOR000:0x010   # a second line adds\n"
        "tls-ca-file = /etc/ssl/plant-ca.pem\n"
        "username = bridge\n"
        "password = s3cret\n");
    // A command-line option overrides the same setting from the file: the prefix ends up vexa, not
    // site.
    auto s =
        parseSettings({"--config", file.path.string(), "--prefix", "vexa", "--host-name", "h"});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->host, "10.0.0.5");
    EXPECT_EQ(s->prefix, "vexa");
    // Two writable lines in the file add to each other rather than replace.
    EXPECT_TRUE(s->isWritable("QOR000", 0x008) && s->isWritable("QOR000", 0x010));
    EXPECT_TRUE(s->tls());
    EXPECT_EQ(s->username, "bridge");
    EXPECT_EQ(s->password, "s3cret");
    ASSERT_EQ(s->warnings.size(), 1u);  // the file is 0644: others may read the password
    EXPECT_NE(s->warnings[0].find("chmod 600"), std::string::npos);
    const std::string described = s->describe();
    EXPECT_NE(described.find("user bridge (password set)"), std::string::npos);
    // describe says a password is set but never prints it.
    EXPECT_EQ(described.find("s3cret"), std::string::npos);
}

TEST(Settings, ErrorsNameTheProblemButNeverThePassword) {
    // A line with no equals sign is rejected.
    ConfigFile badPassword("password\n");
    ConfigFile unknown("broker = h:1\ncolour = red\n");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "no broker"},
        {{"--broker", "host"}, "broker is HOST:PORT"},
        {{"--broker", "h:0"}, "broker is HOST:PORT"},
        {{"--broker", "h:1", "--prefix", "a/b"}, "not one topic level"},
        {{"--broker", "h:1", "--writable", "QOR000"}, "writable is BOARD:SLAVE"},
        {{"--broker", "h:1", "--writable", "QOR000:0x1zz"}, "writable is BOARD:SLAVE"},
        {{"--broker", "h:1", "--password", "x"}, "unknown option --password"},
        {{"--broker"}, "unexpected argument --broker"},
        {{"--config", "/nonexistent/vexa.conf"}, "cannot read /nonexistent/vexa.conf"},
        {{"--config", badPassword.path.string()}, "not \"key = value\""},
        {{"--config", unknown.path.string()}, ":2: unknown setting colour"},
        {{"--help"}, "help"},
    };
    for (const auto& c : cases) {
        auto s = parseSettings(c.args);
        // Help is returned as an error too, so the caller stops before connecting.
        ASSERT_FALSE(s.ok()) << c.says;
        EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
    }
    ConfigFile wrongLine("password = x\nkeepalive = 1\n");
    auto s = parseSettings({"--config", wrongLine.path.string()});
    ASSERT_FALSE(s.ok());
    // Whatever fails in this file, the error must not quote the password line.
    EXPECT_EQ(s.error().find("password = x"), std::string::npos);
}

}  // namespace
}  // namespace vexa::mqtt
