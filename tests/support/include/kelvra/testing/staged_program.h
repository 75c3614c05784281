#pragma once

// A root-owned copy of a program of the build tree, with the build tree's libraries it loads,
// in a directory every user can reach (tests/support/scripts/stage_programs.sh). The tunnel
// service starts extensions as an unprivileged user, who may not reach a build tree inside a
// private home directory; the copy is reachable wherever the checkout lives:
//
//     KELVRA_REQUIRE_ROOT("starts the extension as another user");
//     StagedProgram extension(TEST_EXTENSION);
//     ASSERT_TRUE(extension.staged()) << extension.error();
//     registerExtension(id, extension.path(), ...);
//
// As root only; the copy goes with the object.

#include "kelvra/testing/temp_dir.h"

#include <string>

namespace kelvra::testing {

class StagedProgram {
public:
    explicit StagedProgram(const std::string &program);
    StagedProgram(const StagedProgram &) = delete;
    StagedProgram &operator=(const StagedProgram &) = delete;

    bool staged() const { return !path_.empty(); }
    // The copy's absolute path (empty when staging failed).
    const std::string &path() const { return path_; }
    // What the staging script said when it failed.
    const std::string &error() const { return error_; }

private:
    TempDir dir_ {"kelvra-staged"};
    std::string path_;
    std::string error_;
};

} // namespace kelvra::testing
