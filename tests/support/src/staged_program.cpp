/*
 * Copies a built program into a fresh temporary directory by running a staging shell script with
 * the build root, the destination and the program name. On success, the first line of the script's
 * output, which must start with '/', becomes path_. Otherwise the whole output is kept in error_.
 */
#include "kelvra/testing/staged_program.h"

#include "kelvra/testing/network_namespace.h"

namespace kelvra::testing {

StagedProgram::StagedProgram(const std::string &program)
{
    namespace fs = std::filesystem;
    // The temporary directory is root's own; others may only pass through to the copy.
    fs::permissions(dir_.path(),
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    int status = -1;
    const std::string output
        = runCommand("bash " + shellQuoted(KELVRA_STAGE_PROGRAMS) + " " + shellQuoted(KELVRA_BUILD_ROOT) + " "
                + shellQuoted((dir_.path() / "programs").string()) + " " + shellQuoted(program),
            &status);
    if (status == 0 && !output.empty() && output.front() == '/') {
        path_ = output.substr(0, output.find('\n'));
    } else {
        error_ = output;
    }
}

} // namespace kelvra::testing
