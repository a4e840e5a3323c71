// What the update worker needs of a serial line: open a numbered port, read what has
// arrived, write a frame within a time limit, close. The real port implements it; tests
// put a simulated line behind it.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr uint32_t READ_CHUNK_SIZE = 256;
inline constexpr uint32_t SERIAL_READ_WAIT_MS = 5;  // longest wait of a read for its first byte

// Why a read or a write on an open port failed. Finding nothing to read, or a line too slow
// to take a frame within its wait, is no failure: the counts say so.
enum class LineFault {
    None,
    Gone,     // the device went away: unplugged, or its driver let go of it
    Refused,  // the driver refused the read or the write
    IoError,  // any other failure; the text gives the system's words
};

struct LineError {
    LineFault fault = LineFault::None;
    std::string text;  // names the port and gives the system's reason: "/dev/ttyACM0: Input/output error"
};

// Why the last Open failed, for a person to act on.
enum class SerialFailure {
    None,
    NoSuchPort,        // no device node or COM port by that name or number
    PermissionDenied,  // this user may not open it
    Busy,              // another program holds it
    NotSerial,         // it exists but is no serial line
    SettingsRefused,   // the driver refused the line settings
    Other,
};

struct OpenError {
    SerialFailure kind = SerialFailure::None;
    std::string text;  // names the port and gives the system's reason: "/dev/ttyACM0: Permission denied"
};

class SerialChannel {
public:
    virtual ~SerialChannel() = default;
    // Opens the port with that COM number. On an open port: true, and nothing changes.
    virtual bool Open(int portNumber) = 0;
    // Closes the port if it is open; a no-op otherwise.
    virtual void Close() = 0;
    // Safe to call from any thread.
    virtual bool IsOpen() const = 0;
    // Up to 256 bytes of what has arrived; waits at most 5 ms for the first byte.
    virtual uint32_t ReadAvailable(uint8_t* buffer) = 0;
    // Drops whatever has arrived and not been read yet; a no-op on a closed port.
    virtual void DiscardInput() = 0;
    // Writes `length` bytes, waiting at most `waitMs` for them to be taken; returns the
    // count taken (0 on a closed port).
    virtual uint32_t WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) = 0;
    // Why the line fails now: the first failed read or write since bytes last moved, kept
    // after Close and cleared when Open next tries a closed port. It changes nothing the
    // reads and writes return. Read it on the thread that reads and writes.
    virtual LineError LineFailure() const { return {}; }
    // Why the last Open failed; nothing after one that succeeded. Read it on the thread that
    // opens the port.
    virtual OpenError OpenFailure() const { return {}; }
};

}  // namespace tolvane
