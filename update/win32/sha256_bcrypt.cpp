// SHA-256 from Windows' own cryptography provider (CNG).
#include <windows.h>

#include <bcrypt.h>

#include <limits>

#include "update/sha256.h"

namespace tolvane {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    if (!s.ok) s.algorithm = nullptr;
    s.ok = s.ok && BCRYPT_SUCCESS(BCryptCreateHash(s.algorithm, &s.hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
    if (m_state->hash != nullptr) BCryptDestroyHash(m_state->hash);
    if (m_state->algorithm != nullptr) BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

bool Sha256::Update(const uint8_t* data, size_t length) {
    // BCryptHashData takes at most 4 GiB - 1 per call.
    while (m_state->ok && length > 0) {
        const ULONG piece =
            length > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(length);
        m_state->ok = BCRYPT_SUCCESS(BCryptHashData(m_state->hash, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        length -= piece;
    }
    return m_state->ok;
}

bool Sha256::Finish(Sha256Digest& digest) {
    digest.fill(0);
    const bool ok = m_state->ok && BCRYPT_SUCCESS(BCryptFinishHash(m_state->hash, digest.data(),
                                                                   static_cast<ULONG>(digest.size()), 0));
    // A finished hash object takes no more data.
    m_state->ok = false;
    if (!ok) digest.fill(0);
    return ok;
}

}  // namespace tolvane
