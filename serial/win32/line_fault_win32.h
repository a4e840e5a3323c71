// Which LineFault a Win32 error from a read or a write on an open port stands for. Windows
// code only.
#pragma once

#include "serial/serial_channel.h"

namespace tolvane {

LineFault LineFaultOfError(unsigned long error);

}  // namespace tolvane
