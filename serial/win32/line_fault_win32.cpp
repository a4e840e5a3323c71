#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/win32/line_fault_win32.h"

namespace tolvane {

namespace {

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
constexpr unsigned long kNoSuchDevice = 433;
#ifdef ERROR_NO_SUCH_DEVICE
static_assert(kNoSuchDevice == ERROR_NO_SUCH_DEVICE, "the SDK numbers ERROR_NO_SUCH_DEVICE otherwise");
#endif

}  // namespace

// USB serial drivers do not agree on how an unplugged device's reads and writes end; each
// status they complete them with reaches us as the error noted beside it.
LineFault LineFaultOfError(unsigned long error) {
    switch (error) {
    case ERROR_DEVICE_REMOVED:        // STATUS_DEVICE_REMOVED
    case ERROR_DEVICE_NOT_CONNECTED:  // STATUS_DEVICE_NOT_CONNECTED
    case kNoSuchDevice:               // STATUS_NO_SUCH_DEVICE
    case ERROR_DEV_NOT_EXIST:         // STATUS_DEVICE_DOES_NOT_EXIST: "no longer available"
    case ERROR_BAD_COMMAND:           // STATUS_INVALID_DEVICE_STATE: usbser.sys, WinUSB after removal
    case ERROR_GEN_FAILURE:           // STATUS_UNSUCCESSFUL: "a device attached to the system is not functioning"
    // STATUS_DEVICE_NOT_READY, _POWER_FAILURE, _OFF_LINE. A serial port has no medium to be
    // missing, so the device behind it is not there; it is also what Wine answers for a line
    // whose other end hung up (EIO).
    case ERROR_NOT_READY:
    // Access was checked when the port was opened, so a denial now is the device object being
    // deleted under the handle (STATUS_DELETE_PENDING).
    case ERROR_ACCESS_DENIED:
    // The driver dropped the handle with its device. Our handle is never closed while in use.
    case ERROR_INVALID_HANDLE:
    // The driver cancelled the operation as its device left. Our own cancel of an operation
    // that outlived its wait never reaches here.
    case ERROR_OPERATION_ABORTED:
    // STATUS_PIPE_BROKEN: the other end closed; Wine's answer to a read from a hung-up line.
    case ERROR_BROKEN_PIPE: return LineFault::Gone;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:  // STATUS_INVALID_DEVICE_REQUEST
        return LineFault::Refused;
    default: return LineFault::IoError;
    }
}

}  // namespace tolvane
