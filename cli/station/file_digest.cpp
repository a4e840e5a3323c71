#include "cli/station/file_digest.h"

#include "update/package_file.h"

namespace tolvane::cli {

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
    // Read as a package is: a regular file, opened without blocking, so /dev/zero or a FIFO
    // is refused instead of read for ever.
    const PackageFileRead read = ReadPackageFile(path);
    if (read.code != UPDATE_SUCCESS) {
        error = "cannot read " + path + ": " + read.reason;
        return std::nullopt;
    }
    Sha256Digest bytes{};
    if (!Sha256Of(read.bytes.data(), read.bytes.size(), bytes)) {
        error = "cannot read " + path + ": the system could not compute SHA-256";
        return std::nullopt;
    }
    FileDigest digest;
    digest.size = read.bytes.size();
    digest.sha256 = HexText(bytes.data(), bytes.size());
    return digest;
}

}  // namespace tolvane::cli
