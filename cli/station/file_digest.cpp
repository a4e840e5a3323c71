#include "cli/station/file_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tolvane::cli {

namespace {

constexpr size_t kReadSize = 1 << 20;

std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }

}  // namespace

std::string HexText(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::optional<FileDigest> FileSha256(const std::string& path, std::string& error) {
    const auto fail = [&](const std::string& reason) -> std::optional<FileDigest> {
        error = "cannot read " + path + ": " + reason;
        return std::nullopt;
    };
    // Linux opens a directory and fails only the read; Windows refuses it as access denied.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) return fail(std::strerror(EISDIR));
    errno = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail(SystemReason(errno));

    Sha256 hash;
    std::vector<uint8_t> buffer(kReadSize);
    FileDigest digest;
    bool hashed = true;
    for (;;) {
        errno = 0;
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) {
            hashed = hashed && hash.Update(buffer.data(), got);
            digest.size += got;
        }
        if (got < buffer.size()) break;
    }
    const int readError = errno;
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return fail(SystemReason(readError));

    Sha256Digest bytes{};
    if (!hashed || !hash.Finish(bytes)) return fail("the system could not compute SHA-256");
    digest.sha256 = HexText(bytes.data(), bytes.size());
    return digest;
}

}  // namespace tolvane::cli
