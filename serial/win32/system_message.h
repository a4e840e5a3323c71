// The system's text for a Win32 error code, for messages that name a port or file and the
// reason. Windows code only.
#pragma once

#include <string>

namespace tolvane {

// FormatMessage's text without its line break; "error N" when the system has none.
std::string SystemMessage(unsigned long error);

}  // namespace tolvane
