// New files for the signing tools, created atomically (O_CREAT | O_EXCL, O_NOFOLLOW) so an
// existing file (someone's key, or a link planted where a file is to go) is never replaced
// or followed; a signature is written beside its place and renamed into it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tools/package_signing.h"

namespace tolvane::tools {

namespace {

// Creates `path` with `mode` and writes `bytes` to the disk. False, with the reason; nothing
// is left at `path` then.
bool WriteNew(const std::string& path, const std::string& bytes, mode_t mode, std::string& reason) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            reason = std::strerror(written < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(written);
    }
    if (::fsync(fd) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        reason = std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool WriteNewPrivateFile(const std::string& path, const std::string& bytes, std::string& reason) {
    return WriteNew(path, bytes, 0600, reason);
}

bool WriteNewPublicFile(const std::string& path, const std::string& bytes, std::string& reason) {
    return WriteNew(path, bytes, 0644, reason);
}

bool ReplaceWithNewFile(const std::string& path, const std::string& bytes, std::string& reason) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = path + ".new-" + std::to_string(random());
        if (!WriteNew(temporary, bytes, 0644, reason)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            reason = std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace tolvane::tools
