// The record log on POSIX systems: O_APPEND, one write() per line, fsync() after it. Opened
// without following a link, only as a regular file of the caller's own, created 0640: a link
// planted at the log's place must not make a station append records to someone else's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cli/station/record_log.h"

namespace tolvane::cli {

namespace {

std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }

// Why the file opened as `fd` may not be a record log (judged on what was opened, not on the
// name), then blocking writes again; empty when it may.
std::string RefusalOfOpened(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return SystemReason(errno);
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != geteuid()) {
        return "it belongs to another user (uid " + std::to_string(info.st_uid) +
               "), not to the one running the flasher";
    }
    if (fcntl(fd, F_SETFL, O_APPEND) != 0) return SystemReason(errno);
    return {};
}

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
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                const int reason = wrote < 0 ? errno : ENOSPC;
                RollBack(text.size() - left);
                return Fail(reason, error);
            }
            next += wrote;
            left -= static_cast<size_t>(wrote);
        }
        while (fsync(m_fd) != 0) {
            if (errno != EINTR) return Fail(errno, error);
        }
        return true;
    }

private:
    // Takes back the `written` bytes of a line that did not fit, so the file ends with the
    // last whole record and the next line does not join a broken one. Only where the file
    // still ends with them: a line another flasher appended since is left alone.
    void RollBack(size_t written) const {
        if (written == 0) return;
        const off_t end = lseek(m_fd, 0, SEEK_CUR);
        struct stat info {};
        if (end < static_cast<off_t>(written) || fstat(m_fd, &info) != 0 || info.st_size != end) return;
        while (ftruncate(m_fd, end - static_cast<off_t>(written)) != 0 && errno == EINTR) {
        }
    }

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
    // O_NONBLOCK: a FIFO in the log's place is refused at once rather than waited on.
    do {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "cannot open " + path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link, which a record log may not be")
                                : SystemReason(errno));
        return nullptr;
    }
    const std::string refusal = RefusalOfOpened(fd);
    if (!refusal.empty()) {
        close(fd);
        error = "cannot open " + path + ": " + refusal;
        return nullptr;
    }
    return std::make_unique<PosixRecordLog>(path, fd);
}

}  // namespace tolvane::cli
