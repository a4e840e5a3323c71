#include "tools/file_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/file_open.h"

namespace tolvane::tools {

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }

}  // namespace

std::optional<Bytes> ReadFileBytes(const std::string& path, uint64_t limit, std::string& reason) {
    const File file(OpenRegularFile(path, limit, reason));
    if (!file) return std::nullopt;
    Bytes bytes;
    uint8_t chunk[64 * 1024];
    for (;;) {
        errno = 0;
        const size_t count = std::fread(chunk, 1, sizeof chunk, file.get());
        const int error = errno;
        if (bytes.size() + count > limit) {
            reason = "larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
        if (count == sizeof chunk) continue;
        if (std::ferror(file.get())) {
            reason = SystemReason(error);
            return std::nullopt;
        }
        return bytes;
    }
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes, std::string& reason) {
    errno = 0;
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        reason = SystemReason(errno);
        return false;
    }
    errno = 0;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    written = written && std::fflush(file.get()) == 0;
    int error = errno;
    // Closing is where a full disk may show itself first.
    if (std::fclose(file.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) reason = SystemReason(error);
    return written;
}

}  // namespace tolvane::tools
