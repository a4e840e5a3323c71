// SerialPort on Windows: one handle opened for overlapped I/O, and one OVERLAPPED record
// with its own manual-reset event for each direction, so a read and a write never share one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/serial_port.h"
#include "serial/win32/line_fault_win32.h"
#include "serial/win32/system_message.h"

namespace tolvane {

struct SerialPort::Backend {
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    OVERLAPPED m_readOverlapped{};
    OVERLAPPED m_writeOverlapped{};
};

namespace {

constexpr DWORD kWriteTotalTimeoutMs = 100;  // the driver gives up a write after this long
constexpr DWORD kDcbLength = sizeof(DCB);
static_assert(kDcbLength == 28, "DCB layout differs from the one the port settings assume");

// After a timed-out wait, an operation that went pending may still be in the driver, holding
// the record and the caller's buffer (a frame on the sender's stack). Cancel it and wait until
// the driver has let go of both, so that nothing touches them once the call has returned and
// the record is free for the next operation. Returns the bytes it moved before it ended, and
// sets `failure` to the error it ended with (ERROR_SUCCESS when none): our own cancel ending it
// is the wait running out, not a failure of the line, and counts as none.
DWORD SettleTimedOut(HANDLE handle, OVERLAPPED& overlapped, DWORD& failure) {
    DWORD moved = 0;
    failure = ERROR_SUCCESS;
    // Ours only if it found the operation still there: one the driver ended on its own in the
    // meantime may have been aborted by the driver.
    const bool cancelled = !HasOverlappedIoCompleted(&overlapped) && CancelIoEx(handle, &overlapped);
    if (!GetOverlappedResult(handle, &overlapped, &moved, TRUE)) {
        const DWORD error = GetLastError();
        if (!(cancelled && error == ERROR_OPERATION_ABORTED)) failure = error;
    }
    return moved;
}

SerialFailure FailureOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return SerialFailure::NoSuchPort;
    case ERROR_ACCESS_DENIED:  // what a COM port another program has open answers
    case ERROR_SHARING_VIOLATION: return SerialFailure::Busy;
    default: return SerialFailure::Other;
    }
}

}  // namespace

bool SerialPort::Fail(SerialFailure failure, std::string text) {
    m_failure = failure;
    m_error = std::move(text);
    return false;
}

SerialPort::SerialPort() : m_backend(std::make_unique<Backend>()) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(int portNumber) {
    if (IsOpen()) return true;
    // "\\.\" works for every COM number; without it CreateFile finds COM10 and up nowhere.
    char path[32] = {};
    wsprintfA(path, "\\\\.\\COM%d", portNumber);
    return OpenPath(path);
}

bool SerialPort::OpenPath(const std::string& path) {
    if (IsOpen()) return true;
    m_lineError = {};                            // a new attempt: the last line's failure is no longer this port's
    if (path.find('\0') != std::string::npos) {  // would open a shorter name
        return Fail(SerialFailure::NoSuchPort, "a port name with a NUL character names no port");
    }
    Backend& b = *m_backend;
    b.m_handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (b.m_handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return Fail(FailureOf(error), path + ": " + SystemMessage(error));
    }

    b.m_readOverlapped = OVERLAPPED{};
    b.m_writeOverlapped = OVERLAPPED{};

    // Reads return at once with what the driver holds (possibly nothing); a write gives up
    // after 100 ms in all.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutMs;
    // A port whose timeouts or state cannot be set or read would not work as the reads and
    // writes below expect: refuse it.
    if (!SetCommTimeouts(b.m_handle, &timeouts)) {
        const DWORD error = GetLastError();
        Close();
        return Fail(SerialFailure::NotSerial, path + ": not a serial port (" + SystemMessage(error) + ")");
    }

    b.m_readOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    b.m_writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // Everything not set here (DTR and RTS control among it) stays as the driver has it.
    DCB dcb{};
    dcb.DCBlength = kDcbLength;
    if (!GetCommState(b.m_handle, &dcb)) {
        const DWORD error = GetLastError();
        Close();
        return Fail(SerialFailure::NotSerial, path + ": not a serial port (" + SystemMessage(error) + ")");
    }
    dcb.BaudRate = SERIAL_BAUD_RATE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;

    if (!SetCommState(b.m_handle, &dcb) || !SetupComm(b.m_handle, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE)) {
        const DWORD error = GetLastError();
        Close();
        return Fail(SerialFailure::SettingsRefused,
                    path + ": the driver refused the line settings (921600 bit/s, 8N1): " + SystemMessage(error));
    }
    if (b.m_readOverlapped.hEvent == nullptr || b.m_writeOverlapped.hEvent == nullptr) {
        const DWORD error = GetLastError();
        Close();
        return Fail(SerialFailure::Other, path + ": " + SystemMessage(error));
    }
    PurgeComm(b.m_handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    m_path = path;
    m_failure = SerialFailure::None;
    m_error.clear();
    m_open.store(true, std::memory_order_release);
    return true;
}

void SerialPort::Close() {
    Backend& b = *m_backend;
    if (b.m_handle == INVALID_HANDLE_VALUE) return;
    m_open.store(false, std::memory_order_release);
    // The records keep their stale event handles; the next Open overwrites them.
    if (b.m_readOverlapped.hEvent != nullptr) CloseHandle(b.m_readOverlapped.hEvent);
    if (b.m_writeOverlapped.hEvent != nullptr) CloseHandle(b.m_writeOverlapped.hEvent);
    CloseHandle(b.m_handle);
    b.m_handle = INVALID_HANDLE_VALUE;
}

void SerialPort::DiscardInput() {
    if (!IsOpen()) return;
    PurgeComm(m_backend->m_handle, PURGE_RXCLEAR);
}

uint32_t SerialPort::ReadAvailable(uint8_t* buffer) {
    if (!IsOpen()) return 0;
    Backend& b = *m_backend;
    // Only the first failure since bytes last moved is kept: a dead line, read every few
    // milliseconds, need not have the same message looked up each time.
    auto noteFailure = [this](DWORD error) {
        if (m_lineError.fault == LineFault::None) NoteLineFailure(LineFaultOfError(error), SystemMessage(error));
    };
    DWORD count = 0;
    // Clears an error condition (overrun, framing) that would otherwise stop every read. Its
    // result is not looked at: some drivers fail it on a line that works, and a device that
    // has gone fails the read below as well.
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(b.m_handle, &errors, &status);
    ResetEvent(b.m_readOverlapped.hEvent);
    // Pending or failed alike: wait for the event, and take the count only if it comes.
    if (!ReadFile(b.m_handle, buffer, READ_CHUNK_SIZE, &count, &b.m_readOverlapped)) {
        const DWORD error = GetLastError();
        const bool pending = error == ERROR_IO_PENDING;
        if (!pending) noteFailure(error);
        if (WaitForSingleObject(b.m_readOverlapped.hEvent, SERIAL_READ_WAIT_MS) == WAIT_OBJECT_0) {
            if (!GetOverlappedResult(b.m_handle, &b.m_readOverlapped, &count, FALSE)) noteFailure(GetLastError());
        } else if (pending) {
            // Bytes a late read took from the driver are in the buffer: hand them on rather
            // than lose them.
            DWORD failure = ERROR_SUCCESS;
            count = SettleTimedOut(b.m_handle, b.m_readOverlapped, failure);
            if (failure != ERROR_SUCCESS) noteFailure(failure);
        }
    }
    if (count > 0) NoteBytesMoved();
    return static_cast<uint32_t>(count);
}

uint32_t SerialPort::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    if (!IsOpen()) return 0;
    Backend& b = *m_backend;
    bool failed = false;
    auto noteFailure = [&](DWORD error) {
        failed = true;
        if (m_lineError.fault == LineFault::None) NoteLineFailure(LineFaultOfError(error), SystemMessage(error));
    };
    DWORD written = 0;
    if (!WriteFile(b.m_handle, bytes, length, &written, &b.m_writeOverlapped)) {
        const DWORD error = GetLastError();
        const bool pending = error == ERROR_IO_PENDING;
        if (!pending) noteFailure(error);
        if (WaitForSingleObject(b.m_writeOverlapped.hEvent, waitMs) == WAIT_OBJECT_0) {
            if (!GetOverlappedResult(b.m_handle, &b.m_writeOverlapped, &written, FALSE)) noteFailure(GetLastError());
        } else {
            // Not written within the wait: the frame counts as not sent, whatever the
            // driver still does with it before the cancel reaches it.
            if (pending) {
                DWORD failure = ERROR_SUCCESS;
                SettleTimedOut(b.m_handle, b.m_writeOverlapped, failure);
                if (failure != ERROR_SUCCESS) noteFailure(failure);
            }
            written = 0;
        }
    }
    if (!failed && written == length) NoteBytesMoved();
    return static_cast<uint32_t>(written);
}

}  // namespace tolvane
