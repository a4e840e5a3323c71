// Test helpers for POSIX systems only: a pseudo-terminal pair and a count of this process's
// open descriptors.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "unit_support.h"

namespace tolvane::unit {

// A pseudo-terminal pair. The test holds the master side; the slave side is the "device
// node" the code under test opens.
class PseudoTerminal {
public:
    PseudoTerminal() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0) return;
        if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            CloseMaster();
            return;
        }
        const char* name = ptsname(m_master);
        if (name == nullptr) {
            CloseMaster();
            return;
        }
        m_slavePath = name;
    }
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Valid() const { return m_master >= 0 && !m_slavePath.empty(); }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

    bool WriteMaster(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `count` bytes have come or nothing more comes for a second.
    Bytes ReadMaster(size_t count) const {
        Bytes out;
        uint8_t chunk[512];
        while (out.size() < count) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0 || (pfd.revents & POLLIN) == 0) break;
            const ssize_t n = ::read(m_master, chunk, std::min(sizeof chunk, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

inline size_t OpenDescriptorCount() {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace tolvane::unit
