// SerialPort on POSIX systems: termios for the line settings, poll for the waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "serial/com_number.h"
#include "serial/serial_port.h"

namespace tolvane {

struct SerialPort::Backend {
    int fd = -1;
};

namespace {

bool ConfigureLine(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;  // reads return at once with what is there
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B921600) != 0 || cfsetospeed(&tio, B921600) != 0) return false;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    // tcsetattr succeeds if any one setting took; read back to be sure the speed did.
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) return false;
    return cfgetospeed(&applied) == B921600 && cfgetispeed(&applied) == B921600 && (applied.c_cflag & CSIZE) == CS8 &&
           (applied.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A device unplugged, or a line hung up by its other end, answers reads and writes with these.
bool MeansGone(int error) { return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE; }

bool MeansTryAgain(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

LineFault FaultOf(int error) {
    if (MeansGone(error)) return LineFault::Gone;
    if (error == EINVAL || error == ENOTTY || error == EOPNOTSUPP) return LineFault::Refused;
    return LineFault::IoError;
}

}  // namespace

SerialPort::SerialPort() : m_backend(std::make_unique<Backend>()) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Fail(SerialFailure failure, std::string text) {
    m_failure = failure;
    m_error = std::move(text);
    return false;
}

bool SerialPort::Open(int portNumber) {
    if (IsOpen()) return true;
    const auto node = NodeForComNumber(portNumber);
    if (!node)
        return Fail(SerialFailure::NoSuchPort, "COM" + std::to_string(portNumber) + ": no device node has that number");
    return OpenPath(*node);
}

bool SerialPort::OpenPath(const std::string& path) {
    if (IsOpen()) return true;
    m_lineError = {};  // a new attempt: the last line's failure is no longer this port's
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        const SerialFailure kind = error == ENOENT || error == ENXIO || error == ENODEV ? SerialFailure::NoSuchPort
                                   : error == EACCES || error == EPERM ? SerialFailure::PermissionDenied
                                   : error == EBUSY                    ? SerialFailure::Busy
                                                                       : SerialFailure::Other;
        return Fail(kind, path + ": " + std::strerror(error));
    }
    // Exclusive use: another program that honours the lock, or a second open of the tty,
    // is kept out while we hold it.
    auto giveUp = [&](SerialFailure kind, const std::string& why) {
        ::close(fd);
        return Fail(kind, path + ": " + why);
    };
    if (isatty(fd) != 1) return giveUp(SerialFailure::NotSerial, "not a serial port");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        return giveUp(SerialFailure::Busy, "busy: another program is using it");
    }
    if (!ConfigureLine(fd)) {
        return giveUp(SerialFailure::SettingsRefused, "the driver refused the line settings (921600 bit/s, 8N1, raw)");
    }
    if (tcflush(fd, TCIOFLUSH) != 0) return giveUp(SerialFailure::Other, std::strerror(errno));
    m_backend->fd = fd;
    m_path = path;
    m_failure = SerialFailure::None;
    m_error.clear();
    m_open.store(true, std::memory_order_release);
    return true;
}

void SerialPort::DiscardInput() {
    if (!IsOpen()) return;
    tcflush(m_backend->fd, TCIFLUSH);
}

void SerialPort::Close() {
    if (!IsOpen()) return;
    m_open.store(false, std::memory_order_release);
    ioctl(m_backend->fd, TIOCNXCL);
    ::close(m_backend->fd);
    m_backend->fd = -1;
}

uint32_t SerialPort::ReadAvailable(uint8_t* buffer) {
    if (!IsOpen()) return 0;
    const int fd = m_backend->fd;
    // A read that fails is noted and counts as nothing read; the worker's time-outs act on it.
    auto readOnce = [&]() -> uint32_t {
        const ssize_t got = ::read(fd, buffer, READ_CHUNK_SIZE);
        if (got > 0) {
            NoteBytesMoved();
            return static_cast<uint32_t>(got);
        }
        if (got < 0 && !MeansTryAgain(errno)) NoteLineFailure(FaultOf(errno), std::strerror(errno));
        return 0;
    };
    if (const uint32_t got = readOnce(); got > 0) return got;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(SERIAL_READ_WAIT_MS));
    if (ready > 0 && (pfd.revents & POLLIN) != 0) {
        if (const uint32_t got = readOnce(); got > 0) return got;
    }
    if (ready > 0 && (pfd.revents & POLLHUP) != 0) NoteLineFailure(LineFault::Gone, "the line hung up");
    // A hung-up line reports readable at once and reads nothing; wait out the read time so the
    // caller does not spin.
    if (ready > 0) SleepMs(static_cast<int>(SERIAL_READ_WAIT_MS));
    return 0;
}

uint32_t SerialPort::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    if (!IsOpen()) return 0;
    const int fd = m_backend->fd;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    uint32_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && !MeansTryAgain(errno)) {
            NoteLineFailure(FaultOf(errno), std::strerror(errno));
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
            NoteLineFailure(LineFault::Gone, "the line hung up");
            break;
        }
        if (ready <= 0) break;
    }
    if (written == length) NoteBytesMoved();
    return written;
}

}  // namespace tolvane
