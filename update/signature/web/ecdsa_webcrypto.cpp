// ECDSA P-256 from the browser's WebCrypto, in the worker that runs the core. WebCrypto takes
// the key as its raw uncompressed point and the signature as r and s side by side, the forms
// the signature file holds, so nothing is converted. The page only checks signatures: making
// keys and signatures is the maker's tool's work, and is not built here.
#include <emscripten.h>

#include "update/signature/ecdsa_p256.h"

// 0 valid, 1 not this key's signature over the message, 2 the key is no point on the curve,
// 3 the browser's cryptography failed (no crypto.subtle outside a secure context).
// clang-format off: the bodies of EM_JS are JavaScript, which the C++ formatter breaks
EM_ASYNC_JS(int, tv_ecdsa_p256_verify,
            (const uint8_t* key, const uint8_t* message, size_t length, const uint8_t* signature), {
                if (!globalThis.crypto || !crypto.subtle) return 3;
                // Copied out before the first wait: the module's memory may grow while the key imports.
                const keyStart = key >>> 0;
                const messageStart = message >>> 0;
                const signatureStart = signature >>> 0;
                const point = HEAPU8.slice(keyStart, keyStart + 65);
                const signed = HEAPU8.slice(messageStart, messageStart + (length >>> 0));
                const rs = HEAPU8.slice(signatureStart, signatureStart + 64);
                let publicKey;
                try {
                    publicKey = await crypto.subtle.importKey('raw', point, {name : 'ECDSA', namedCurve : 'P-256'},
                                                              false, ['verify']);
                } catch (error) {
                    return 2;
                }
                try {
                    return (await crypto.subtle.verify({name : 'ECDSA', hash : 'SHA-256'}, publicKey, rs, signed)) ? 0
                                                                                                                   : 1;
                } catch (error) {
                    return 3;
                }
            });
// clang-format on

namespace tolvane {

EcdsaCheck VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t length, const P256Signature& signature) {
    switch (tv_ecdsa_p256_verify(key.data(), message, length, signature.data())) {
    case 0: return EcdsaCheck::Valid;
    case 1: return EcdsaCheck::Invalid;
    case 2: return EcdsaCheck::BadKey;
    default: return EcdsaCheck::Failed;
    }
}

}  // namespace tolvane
