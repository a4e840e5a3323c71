// Small files on POSIX systems: open(O_NONBLOCK), then fstat on what was opened, so what is
// judged is what is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "update/signature/bounded_file.h"

namespace tolvane {

namespace {

// Whether only root can change what `info` describes. `sticky` allows a folder anyone may
// write to where it keeps others from renaming what they do not own.
bool OnlyRootChanges(const struct stat& info, bool allowSticky, std::string& error) {
    if (info.st_uid != 0) {
        error = "it is not owned by root";
        return false;
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(allowSticky && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)) {
        error = "others than root can write to it";
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit, std::string& error, FileOwner owner) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (owner == FileOwner::Machine) flags |= O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) {
            error = "no such file";
        } else if (code == ELOOP && owner == FileOwner::Machine) {
            error = "it is a symbolic link, which an installed file may not be";
        } else {
            error = std::string("it cannot be opened (") + std::strerror(code) + ")";
        }
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        error = std::string("it cannot be read (") + std::strerror(errno) + ")";
    } else if (S_ISDIR(info.st_mode)) {
        error = "it is a folder";
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        error = "it is not a regular file";
        ok = false;
    } else if (owner == FileOwner::Machine && !OnlyRootChanges(info, false, error)) {
        ok = false;
    } else if (static_cast<uintmax_t>(info.st_size) > limit) {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    if (ok) {
        // One byte more than the limit, so a file that grew since fstat shows as too large.
        text.resize(limit + 1);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = std::string("it cannot be read (") + std::strerror(errno) + ")";
                ok = false;
                break;
            }
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
        if (ok && done > limit) {
            error = "it is larger than " + std::to_string(limit) + " bytes";
            ok = false;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

bool IsMachineFolder(const std::string& folder, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code code;
    const fs::path absolute = fs::absolute(folder, code);
    if (code) {
        error = folder + ": " + code.message();
        return false;
    }
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        error = folder + ": it is a symbolic link, which an installed folder may not be";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = folder + ": it is not a folder";
        return false;
    }
    std::string reason;
    if (!OnlyRootChanges(info, false, reason)) {
        error = folder + ": " + reason;
        return false;
    }
    // Whoever may rename a folder above it may put another folder in its place.
    for (fs::path above = absolute.parent_path(); !above.empty(); above = above.parent_path()) {
        if (::stat(above.c_str(), &info) != 0) {
            error = above.string() + ": " + std::strerror(errno);
            return false;
        }
        if (!OnlyRootChanges(info, true, reason)) {
            error = above.string() + " (above " + folder + "): " + reason;
            return false;
        }
        if (above == above.root_path()) break;
    }
    return true;
}

}  // namespace tolvane
