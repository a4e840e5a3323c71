// The record log on POSIX systems: O_APPEND, one write() per line, fsync() after it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cli/station/record_log.h"

namespace tolvane::cli {

namespace {

std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }

class PosixRecordLog final : public RecordLog {
public:
    PosixRecordLog(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    ~PosixRecordLog() override { close(m_fd); }
    PosixRecordLog(const PosixRecordLog&) = delete;
    PosixRecordLog& operator=(const PosixRecordLog&) = delete;

    bool Append(std::string_view line, std::string& error) override {
        std::string text(line);
        text.push_back('\n');
        const char* next = text.data();
        size_t left = text.size();
        // One write takes the whole line unless the disk is filling up; then the rest is
        // tried too, so the system's own reason for the shortfall comes back.
        while (left > 0) {
            const ssize_t wrote = write(m_fd, next, left);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return Fail(errno, error);
            }
            if (wrote == 0) return Fail(ENOSPC, error);
            next += wrote;
            left -= static_cast<size_t>(wrote);
        }
        while (fsync(m_fd) != 0) {
            if (errno != EINTR) return Fail(errno, error);
        }
        return true;
    }

private:
    bool Fail(int systemError, std::string& error) const {
        error = "cannot write to " + m_path + ": " + SystemReason(systemError);
        return false;
    }

    std::string m_path;
    int m_fd;
};

}  // namespace

std::unique_ptr<RecordLog> OpenRecordLog(const std::string& path, std::string& error) {
    int fd = -1;
    do {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "cannot open " + path + ": " + SystemReason(errno);
        return nullptr;
    }
    return std::make_unique<PosixRecordLog>(path, fd);
}

}  // namespace tolvane::cli
