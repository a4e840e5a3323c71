// tolvane-mkimage's signing commands: keygen, sign and verify. Each takes the arguments after
// its name and returns the program's exit status.
#pragma once

#include <string>
#include <vector>

namespace tolvane::tools {

inline constexpr int MKIMAGE_EXIT_FAILED = 1;  // a file cannot be read or written, or does not hold
inline constexpr int MKIMAGE_EXIT_USAGE = 64;  // bad arguments (sysexits' EX_USAGE)

int KeyGenCommand(const std::vector<std::string>& args);
int SignCommand(const std::vector<std::string>& args);
int VerifyCommand(const std::vector<std::string>& args);

}  // namespace tolvane::tools
