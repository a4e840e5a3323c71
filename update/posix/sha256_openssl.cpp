// SHA-256 from OpenSSL's libcrypto (the EVP digest interface).
#include <openssl/evp.h>

#include "update/sha256.h"

namespace tolvane {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    m_state->ok = m_state->context != nullptr && EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_state->context); }

bool Sha256::Update(const uint8_t* data, size_t length) {
    m_state->ok = m_state->ok && EVP_DigestUpdate(m_state->context, data, length) == 1;
    return m_state->ok;
}

bool Sha256::Finish(Sha256Digest& digest) {
    digest.fill(0);
    unsigned int length = 0;
    const bool ok =
        m_state->ok && EVP_DigestFinal_ex(m_state->context, digest.data(), &length) == 1 && length == digest.size();
    // The context is spent either way.
    m_state->ok = false;
    if (!ok) digest.fill(0);
    return ok;
}

}  // namespace tolvane
