// ECDSA P-256 from OpenSSL's libcrypto (EVP, with keys built from their raw parameters).
// OpenSSL speaks DER signatures; the package's signature file holds r and s as they are, so
// they are converted at this edge.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "update/signature/ecdsa_p256.h"

namespace tolvane {

namespace {

struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

char kCurve[] = "prime256v1";

// A key from its public point, and its private scalar when given.
Owned<EVP_PKEY> MakeKey(const P256PublicKey& publicKey, const P256PrivateScalar* privateScalar) {
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    Owned<BIGNUM> scalar;
    if (privateScalar != nullptr) {
        scalar.reset(BN_bin2bn(privateScalar->data(), static_cast<int>(privateScalar->size()), nullptr));
        if (!scalar || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get())) return nullptr;
    }
    if (!OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size())) {
        return nullptr;
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    const int selection = privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) return nullptr;
    return Owned<EVP_PKEY>(key);
}

std::vector<uint8_t> ToDer(const P256Signature& signature) {
    Owned<ECDSA_SIG> parts(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!parts || r == nullptr || s == nullptr || ECDSA_SIG_set0(parts.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    const int length = i2d_ECDSA_SIG(parts.get(), nullptr);
    if (length <= 0) return {};
    std::vector<uint8_t> der(static_cast<size_t>(length));
    uint8_t* out = der.data();
    if (i2d_ECDSA_SIG(parts.get(), &out) != length) return {};
    return der;
}

std::optional<P256Signature> FromDer(const std::vector<uint8_t>& der) {
    const uint8_t* in = der.data();
    Owned<ECDSA_SIG> parts(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
    if (!parts) return std::nullopt;
    P256Signature signature{};
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parts.get()), signature.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parts.get()), signature.data() + 32, 32) != 32) {
        return std::nullopt;
    }
    return signature;
}

}  // namespace

EcdsaCheck VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t length, const P256Signature& signature) {
    const Owned<EVP_PKEY> publicKey = MakeKey(key, nullptr);
    if (!publicKey) return EcdsaCheck::BadKey;
    const std::vector<uint8_t> der = ToDer(signature);
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (der.empty() || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) != 1) {
        return EcdsaCheck::Failed;
    }
    const int verdict = EVP_DigestVerify(context.get(), der.data(), der.size(), message, length);
    // 0 is "does not verify"; a negative value is OpenSSL's own failure, or a signature it
    // could not even take apart (r or s of zero), which is no valid signature either.
    return verdict == 1 ? EcdsaCheck::Valid : EcdsaCheck::Invalid;
}

std::optional<P256KeyPair> GenerateP256KeyPair() {
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::nullopt;
    P256KeyPair pair;
    size_t publicLength = 0;
    BIGNUM* scalar = nullptr;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pair.publicKey.data(),
                                        pair.publicKey.size(), &publicLength) != 1 ||
        publicLength != pair.publicKey.size() || pair.publicKey[0] != 0x04 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
        return std::nullopt;
    }
    Owned<BIGNUM> owned(scalar);
    if (BN_bn2binpad(scalar, pair.privateScalar.data(), static_cast<int>(pair.privateScalar.size())) != 32) {
        return std::nullopt;
    }
    return pair;
}

std::optional<P256Signature> SignP256(const P256KeyPair& key, const uint8_t* message, size_t length) {
    const Owned<EVP_PKEY> pair = MakeKey(key.publicKey, &key.privateScalar);
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!pair || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pair.get()) != 1) {
        return std::nullopt;
    }
    size_t derLength = 0;
    if (EVP_DigestSign(context.get(), nullptr, &derLength, message, length) != 1) return std::nullopt;
    std::vector<uint8_t> der(derLength);
    if (EVP_DigestSign(context.get(), der.data(), &derLength, message, length) != 1) return std::nullopt;
    der.resize(derLength);
    auto signature = FromDer(der);
    // A private scalar that does not belong to the public point signs happily: only a check
    // with the public key shows the pair holds.
    if (!signature || VerifyP256(key.publicKey, message, length, *signature) != EcdsaCheck::Valid) return std::nullopt;
    return signature;
}

}  // namespace tolvane
