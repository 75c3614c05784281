#pragma once

// An engine started by a process that may not be inspected (not dumpable) must not be inspectable
// either; but a program becomes dumpable again when it is executed, unless its user cannot read
// the file it runs. So such an engine runs from a sealed in-memory copy of its executable that
// its user may execute but not read.

#include "kelvra/system/unique_fd.h"

#include <string>

namespace kelvra::xraycore {

// True when this process was made not dumpable: its engines then run from an exec-only image.
bool processIsNotDumpable();

// A sealed, execute-only copy of `executable` in memory (close-on-exec, descriptor 3 or higher),
// to run with execveat(AT_EMPTY_PATH); an invalid descriptor with `error` set when it cannot be
// made.
UniqueFd makeExecOnlyImage(const std::string &executable, std::string *error);

} // namespace kelvra::xraycore
