// A package file on POSIX: opened with O_NONBLOCK, so a FIFO or a terminal named as the
// package cannot hold the open, then judged by what fstat says of the open file itself (no
// second look by name, which another program could change in between).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "update/package_file.h"

namespace tolvane {

namespace {

std::string Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// The open file, or the refusal.
struct OpenedPackage {
    int fd = -1;
    uint64_t size = 0;
    UpdateResult code = UPDATE_SUCCESS;
    std::string reason;

    ~OpenedPackage() {
        if (fd >= 0) ::close(fd);
    }
};

void Open(const std::string& path, OpenedPackage& opened) {
    opened.code = UPDATE_ERR_FILE_SYSTEM;
    if (path.empty()) {
        opened.reason = Reason(ENOENT);
        return;
    }
    opened.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened.fd < 0) {
        opened.reason = Reason(errno);
        return;
    }
    struct stat status {};
    if (::fstat(opened.fd, &status) != 0) {
        opened.reason = Reason(errno);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        opened.reason = Reason(EISDIR);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        opened.reason = PACKAGE_NOT_REGULAR;
        return;
    }
    opened.size = static_cast<uint64_t>(status.st_size);
    if (opened.size > PACKAGE_SIZE_LIMIT) {
        opened.code = UPDATE_ERR_MEMORY;
        opened.reason = PackageTooLarge(opened.size);
        return;
    }
    opened.code = UPDATE_SUCCESS;
}

}  // namespace

PackageFileRead ReadPackageFile(const std::string& path) {
    PackageFileRead read;
    OpenedPackage opened;
    Open(path, opened);
    if (opened.code != UPDATE_SUCCESS) {
        read.code = opened.code;
        read.reason = opened.reason;
        return read;
    }
    try {
        read.bytes.resize(static_cast<size_t>(opened.size));
    } catch (const std::bad_alloc&) {
        read.code = UPDATE_ERR_MEMORY;
        read.reason = "no memory for its " + std::to_string(opened.size) + " bytes";
        return read;
    }
    const auto fail = [&](const std::string& reason) {
        read.bytes = {};
        read.code = UPDATE_ERR_FILE_SYSTEM;
        read.reason = reason;
        return read;
    };
    size_t done = 0;
    while (done < read.bytes.size()) {
        const ssize_t got = ::read(opened.fd, read.bytes.data() + done, read.bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(Reason(errno));
        if (got == 0) return fail("it became shorter while it was read");
        done += static_cast<size_t>(got);
    }
    // A file that grew while it was read would otherwise be sent cut short.
    for (;;) {
        uint8_t extra = 0;
        const ssize_t got = ::read(opened.fd, &extra, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(Reason(errno));
        if (got > 0) return fail("it became longer while it was read");
        break;
    }
    return read;
}

std::optional<std::string> PackageFileUnusable(const std::string& path) {
    OpenedPackage opened;
    Open(path, opened);
    if (opened.code == UPDATE_ERR_FILE_SYSTEM) return opened.reason;
    return std::nullopt;
}

}  // namespace tolvane
