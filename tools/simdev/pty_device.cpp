#include "tools/simdev/pty_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvane::sim {

PtyDevice::~PtyDevice() { Destroy(); }

bool PtyDevice::Create(const std::string& linkPath, std::string& error) {
    Destroy();
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        Destroy();
        return false;
    }
    char name[128] = {};
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal";
        Destroy();
        return false;
    }
    m_slavePath = name;
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        error = "cannot open the pseudo-terminal's port end";
        Destroy();
        return false;
    }
    // Raw from the start, so nothing the device sends is echoed back before the updater opens it.
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    if (!linkPath.empty()) {
        const std::string temporary = linkPath + ".new";
        ::unlink(temporary.c_str());
        if (::symlink(m_slavePath.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), linkPath.c_str()) != 0) {
            error = "cannot create the link " + linkPath + ": " + std::strerror(errno);
            Destroy();
            return false;
        }
        m_linkPath = linkPath;
    }
    return true;
}

void PtyDevice::Destroy() {
    if (!m_linkPath.empty()) ::unlink(m_linkPath.c_str());
    m_linkPath.clear();
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
}

size_t PtyDevice::Read(uint8_t* buffer, size_t capacity) {
    if (m_master < 0) return 0;
    const ssize_t n = ::read(m_master, buffer, capacity);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t PtyDevice::Write(const uint8_t* bytes, size_t count) {
    if (m_master < 0) return 0;
    const ssize_t n = ::write(m_master, bytes, count);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t PtyDevice::UnreadByUpdater() const {
    int pending = 0;
    // Asked on the slave, whose input queue holds what the updater has yet to read.
    if (m_slave < 0 || ::ioctl(m_slave, FIONREAD, &pending) != 0 || pending < 0) return 0;
    return static_cast<size_t>(pending);
}

}  // namespace tolvane::sim
