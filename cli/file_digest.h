// SHA-256 (FIPS 180-4) of the package file, for the record of what went onto a unit. The
// platform backend supplies the hash: OpenSSL's libcrypto on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvane::cli {

using Sha256Digest = std::array<uint8_t, 32>;

// A digest taken piece by piece, so a file of gigabytes never has to be in memory at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the platform has failed; the digest is then lost.
    bool Update(const uint8_t* data, size_t length);
    // The digest of everything given to Update; once. False if the platform failed.
    bool Finish(Sha256Digest& digest);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

struct FileDigest {
    uint64_t size = 0;   // the bytes the digest was taken over
    std::string sha256;  // lowercase hex
};

// Reads the whole file at `path`. Nothing when it cannot be read, with "cannot read <path>:
// <the system's reason>" in `error`.
std::optional<FileDigest> FileSha256(const std::string& path, std::string& error);

std::string HexText(const uint8_t* bytes, size_t length);

}  // namespace tolvane::cli
