// The credentials file on POSIX systems: opened without following a link, checked through the
// descriptor it was opened as, so a file swapped after the check is not the one read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/broker/credentials_file.h"

namespace tolvane::broker {

namespace {

constexpr off_t kMaxCredentialsBytes = 4096;

}  // namespace

std::optional<Credentials> ReadCredentialsFile(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + (errno == ELOOP ? std::string("is a symbolic link") : std::strerror(errno));
        return std::nullopt;
    }
    struct stat facts {};
    std::string text;
    std::optional<Credentials> credentials;
    if (fstat(fd, &facts) != 0) {
        error = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(facts.st_mode)) {
        error = path + ": is not a regular file";
    } else if (facts.st_uid != geteuid()) {
        error = path + ": belongs to another user; the credentials file must be this user's own";
    } else if ((facts.st_mode & 077) != 0) {
        error = path + ": others may read or change it (mode " + std::to_string((facts.st_mode >> 6) & 7) +
                std::to_string((facts.st_mode >> 3) & 7) + std::to_string(facts.st_mode & 7) +
                "); make it readable by its owner only (chmod 600)";
    } else if (facts.st_size > kMaxCredentialsBytes) {
        error = path + ": is larger than a credentials file (over 4096 bytes)";
    } else {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0 &&
               text.size() <= static_cast<size_t>(kMaxCredentialsBytes)) {
            text.append(buffer, static_cast<size_t>(got));
        }
        if (got < 0) {
            error = path + ": " + std::strerror(errno);
        } else {
            std::string reason;
            credentials = ParseCredentials(text, reason);
            if (!credentials) error = path + ": " + reason;
        }
    }
    close(fd);
    std::fill(text.begin(), text.end(), '\0');
    return credentials;
}

}  // namespace tolvane::broker
