// The programs' version: the project's version, and the git description where the build came
// from a checkout ("0.1.0 (git 3e03552)"). Every program prints it for --version.
#pragma once

#include <string_view>

namespace tolvane {

std::string_view ProgramVersion();

}  // namespace tolvane
