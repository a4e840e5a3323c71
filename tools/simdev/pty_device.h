// The far end of a pseudo-terminal pair, where the simulated device sits. The updater opens
// the other end (the slave) as if it were the device's serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::sim {

class PtyDevice {
public:
    PtyDevice() = default;
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // Creates the pair. With a link path, a symbolic link there points at the slave, so the
    // port keeps its path across a simulated restart. Returns false with a message in `error`.
    bool Create(const std::string& linkPath, std::string& error);
    // The port vanishes: the link is removed and both ends are closed.
    void Destroy();
    bool Exists() const { return m_master >= 0; }

    // The path the updater should open: the link if there is one, else the slave's node.
    const std::string& PortPath() const { return m_linkPath.empty() ? m_slavePath : m_linkPath; }
    int MasterFd() const { return m_master; }

    // Non-blocking; returns bytes read (0 when none).
    size_t Read(uint8_t* buffer, size_t capacity);
    // Non-blocking; returns bytes written.
    size_t Write(const uint8_t* bytes, size_t count);
    // Bytes written here that the updater has not read yet (0 without a port).
    size_t UnreadByUpdater() const;

private:
    int m_master = -1;
    int m_slave = -1;  // held open so the master never sees a hang-up between updater sessions
    std::string m_slavePath;
    std::string m_linkPath;
};

}  // namespace tolvane::sim
