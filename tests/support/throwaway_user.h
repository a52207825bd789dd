// A local user made for one test and removed after it (useradd/userdel), for
// the cases where another user, or a member of a group, is the one acting.
//
//   auto user = vexa::test::ThrowawayUser::create({"daemon"});
//   if (!user) GTEST_SKIP() << user.error();   // not root, or no useradd
//   auto r = (*user)->run(program, args);      // as that user, its groups set
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "tests/support/host_fixture.h"

namespace vexa::test {

class ThrowawayUser {
public:
    // A new system user without a shell, member of `groups` besides its own,
    // with a home directory of its own when `home`. The error says why none can
    // be made here (for a skip message).
    static Result<std::unique_ptr<ThrowawayUser>, std::string> create(
        const std::vector<std::string>& groups = {}, bool home = false);
    ~ThrowawayUser();  // userdel
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& home() const { return home_; }

    // Runs `program` with `args` as this user (its groups, HOME its home, no
    // XDG_RUNTIME_DIR): exit status and stdout; its stderr goes to `stderrFile`.
    ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                      const std::string& stderrFile = {}) const;
    // Forks; the child becomes this user and returns body's result as its status.
    int runFunction(const std::function<int()>& body) const;

private:
    ThrowawayUser(std::string name, uid_t uid, gid_t gid, std::string home)
        : name_(std::move(name)), uid_(uid), gid_(gid), home_(std::move(home)) {}
    std::string name_;
    uid_t uid_;
    gid_t gid_;
    std::string home_;
};

}  // namespace vexa::test
