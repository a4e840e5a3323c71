#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "update/catalogue/state_files.h"

namespace tolvane::catalogue {

namespace {

std::string HomeFolder(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    if (set != nullptr && set[0] == '/') return set;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + fallback;
}

bool MakeFolders(const std::string& folder, std::string& error) {
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string DefaultStateFolder() { return HomeFolder("XDG_STATE_HOME", "/.local/state") + "/tolvane"; }
std::string DefaultCacheFolder() { return HomeFolder("XDG_CACHE_HOME", "/.cache") + "/tolvane/packages"; }

bool WriteFileAtomically(const std::string& folder, const std::string& name, const std::string& bytes,
                         std::string& error) {
    if (!MakeFolders(folder, error)) return false;
    const std::string target = folder + "/" + name;
    std::random_device random;
    const std::string temporary = folder + "/." + name + "." + std::to_string(random()) + ".tmp";
    // O_EXCL with O_NOFOLLOW: a link or file planted under the temporary name is never written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool whole = written == bytes.size() && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    // rename replaces a link at the target itself, never the file it points to.
    if (!whole || ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = target + ": " + std::strerror(whole ? errno : saved);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadOwnFile(const std::string& folder, const std::string& name, size_t limit,
                                       std::string& error) {
    error.clear();
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) error = path + ": " + (errno == ELOOP ? "it is a link" : std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + ": not a plain file";
        return std::nullopt;
    }
    std::string bytes;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(piece, static_cast<size_t>(n));
        if (bytes.size() > limit) {
            ::close(fd);
            error = path + ": larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace tolvane::catalogue
