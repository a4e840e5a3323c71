// A regular file opened with O_NONBLOCK and judged by fstat on what was opened, so nothing
// can be swapped in between the look and the read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/file_open.h"

namespace tolvane::tools {

FILE* OpenRegularFile(const std::string& path, uint64_t limit, std::string& reason) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        reason = std::strerror(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
    } else if (static_cast<uintmax_t>(info.st_size) > limit) {
        reason = "larger than " + std::to_string(limit) + " bytes";
    } else if (::fcntl(fd, F_SETFL, 0) != 0) {
        reason = std::strerror(errno);
    } else if (FILE* file = ::fdopen(fd, "rb")) {
        return file;
    } else {
        reason = std::strerror(errno);
    }
    ::close(fd);
    return nullptr;
}

}  // namespace tolvane::tools
