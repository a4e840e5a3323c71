// A regular file opened with O_NONBLOCK and judged by fstat on what was opened, so nothing
// can be swapped in between the look and the read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/file_open.h"

namespace tolvane::tools {

namespace {

// Why the file opened as `fd` may not be read (judged on what was opened, not on the name),
// then blocking reads again; empty when it may.
std::string RefusalOfOpened(int fd, uint64_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (static_cast<uintmax_t>(info.st_size) > limit) return "larger than " + std::to_string(limit) + " bytes";
    if (::fcntl(fd, F_SETFL, 0) != 0) return std::strerror(errno);
    return {};
}

}  // namespace

FILE* OpenRegularFile(const std::string& path, uint64_t limit, std::string& reason) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    reason = RefusalOfOpened(fd, limit);
    if (reason.empty()) {
        if (FILE* file = ::fdopen(fd, "rb")) return file;
        reason = std::strerror(errno);
    }
    ::close(fd);
    return nullptr;
}

}  // namespace tolvane::tools
