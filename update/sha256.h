// SHA-256 (FIPS 180-4): of a package file, for the station's record and for its signature.
// The platform backend supplies the hash: OpenSSL's libcrypto on Linux, CNG on Windows,
// WebCrypto in the page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane {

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

// The digest of `length` bytes in one call; false if the platform failed.
bool Sha256Of(const uint8_t* data, size_t length, Sha256Digest& digest);

}  // namespace tolvane
