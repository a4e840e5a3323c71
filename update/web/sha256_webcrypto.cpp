// SHA-256 from the browser's WebCrypto (crypto.subtle.digest), in the worker that runs the
// core. WebCrypto digests only whole messages, so the pieces are kept until Finish. The wait
// for its promise suspends the module's stack (Asyncify), as the port's calls do.
#include <emscripten.h>

#include <new>
#include <vector>

#include "update/sha256.h"

// 1 with the 32 bytes written at `out`; 0 when the browser's cryptography failed (no
// crypto.subtle outside a secure context, or a refused digest).
// clang-format off: the bodies of EM_JS are JavaScript, which the C++ formatter breaks
EM_ASYNC_JS(int, tv_sha256_digest, (const uint8_t* data, size_t length, uint8_t* out), {
    try {
        const start = data >>> 0;
        // digest() copies the bytes before it returns, so a view of the module's memory serves.
        const digest = await crypto.subtle.digest('SHA-256', HEAPU8.subarray(start, start + (length >>> 0)));
        // The module's memory may have grown meanwhile: HEAPU8 is looked up again.
        HEAPU8.set(new Uint8Array(digest), out >>> 0);
        return 1;
    } catch (error) {
        return 0;
    }
});
// clang-format on

namespace tolvane {

struct Sha256::State {
    std::vector<uint8_t> pieces;
    bool ok = true;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

bool Sha256::Update(const uint8_t* data, size_t length) {
    if (!m_state->ok) return false;
    try {
        m_state->pieces.insert(m_state->pieces.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        m_state->ok = false;
        m_state->pieces = {};
    }
    return m_state->ok;
}

bool Sha256::Finish(Sha256Digest& digest) {
    digest.fill(0);
    const bool ok = m_state->ok && tv_sha256_digest(m_state->pieces.data(), m_state->pieces.size(), digest.data()) == 1;
    // Spent either way, as the other platforms' contexts are.
    m_state->ok = false;
    m_state->pieces = {};
    if (!ok) digest.fill(0);
    return ok;
}

}  // namespace tolvane
