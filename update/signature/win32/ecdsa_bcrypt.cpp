// ECDSA P-256 from Windows' own cryptography provider (CNG). CNG takes a key as its raw
// coordinates behind a small header and a signature as r and s side by side, so the package's
// forms pass without conversion.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "update/sha256.h"
#include "update/signature/ecdsa_p256.h"

namespace tolvane {

namespace {

// ntstatus.h's value; that header does not mix with windows.h.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

constexpr size_t kCoordinate = 32;
constexpr size_t kHeader = sizeof(BCRYPT_ECCKEY_BLOB);
constexpr size_t kPublicBlob = kHeader + 2 * kCoordinate;
constexpr size_t kPrivateBlob = kHeader + 3 * kCoordinate;

// The order of the curve's group, big-endian.
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

class Provider {
public:
    Provider() {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&m_handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
            m_handle = nullptr;
        }
    }
    ~Provider() {
        if (m_handle != nullptr) BCryptCloseAlgorithmProvider(m_handle, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return m_handle; }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

class Key {
public:
    Key() = default;
    ~Key() {
        if (m_handle != nullptr) BCryptDestroyKey(m_handle);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    BCRYPT_KEY_HANDLE Get() const { return m_handle; }
    BCRYPT_KEY_HANDLE* Out() { return &m_handle; }

private:
    BCRYPT_KEY_HANDLE m_handle = nullptr;
};

// A key blob, wiped when it goes: it may hold a private scalar.
template <size_t N>
struct Blob {
    uint8_t bytes[N] = {};
    Blob() = default;
    ~Blob() { SecureZeroMemory(bytes, sizeof bytes); }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
};

void WriteHeader(uint8_t* blob, ULONG magic) {
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = magic;
    header.cbKey = static_cast<ULONG>(kCoordinate);
    std::memcpy(blob, &header, sizeof header);
}

// Zero, or not below the group's order: no signature at all. Settled here so the answer is
// Invalid whatever the provider would make of it, as with OpenSSL.
bool InSignatureRange(const uint8_t* half) {
    const bool zero = std::all_of(half, half + 32, [](uint8_t b) { return b == 0; });
    return !zero && std::lexicographical_compare(half, half + 32, kOrder, kOrder + 32);
}

}  // namespace

EcdsaCheck VerifyP256(const P256PublicKey& key, const uint8_t* message, size_t length, const P256Signature& signature) {
    if (key[0] != 0x04) return EcdsaCheck::BadKey;
    Provider provider;
    if (provider.Get() == nullptr) return EcdsaCheck::Failed;
    Blob<kPublicBlob> blob;
    WriteHeader(blob.bytes, BCRYPT_ECDSA_PUBLIC_P256_MAGIC);
    std::memcpy(blob.bytes + kHeader, key.data() + 1, 2 * kCoordinate);
    // CNG checks that the point is on the curve as it imports it.
    Key publicKey;
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(provider.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, publicKey.Out(), blob.bytes,
                                            static_cast<ULONG>(sizeof blob.bytes), 0))) {
        return EcdsaCheck::BadKey;
    }
    if (!InSignatureRange(signature.data()) || !InSignatureRange(signature.data() + 32)) return EcdsaCheck::Invalid;
    Sha256Digest digest{};
    if (!Sha256Of(message, length, digest)) return EcdsaCheck::Failed;
    const NTSTATUS status =
        BCryptVerifySignature(publicKey.Get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                              const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
    if (BCRYPT_SUCCESS(status)) return EcdsaCheck::Valid;
    return status == kInvalidSignature ? EcdsaCheck::Invalid : EcdsaCheck::Failed;
}

std::optional<P256KeyPair> GenerateP256KeyPair() {
    Provider provider;
    Key key;
    if (provider.Get() == nullptr ||
        !BCRYPT_SUCCESS(BCryptGenerateKeyPair(provider.Get(), key.Out(), static_cast<ULONG>(8 * kCoordinate), 0)) ||
        !BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key.Get(), 0))) {
        return std::nullopt;
    }
    Blob<kPrivateBlob> blob;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptExportKey(key.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.bytes,
                                        static_cast<ULONG>(sizeof blob.bytes), &written, 0)) ||
        written != sizeof blob.bytes) {
        return std::nullopt;
    }
    BCRYPT_ECCKEY_BLOB header{};
    std::memcpy(&header, blob.bytes, sizeof header);
    if (header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != kCoordinate) return std::nullopt;
    P256KeyPair pair;
    pair.publicKey[0] = 0x04;
    std::memcpy(pair.publicKey.data() + 1, blob.bytes + kHeader, 2 * kCoordinate);
    std::memcpy(pair.privateScalar.data(), blob.bytes + kHeader + 2 * kCoordinate, kCoordinate);
    return pair;
}

std::optional<P256Signature> SignP256(const P256KeyPair& key, const uint8_t* message, size_t length) {
    if (key.publicKey[0] != 0x04) return std::nullopt;
    Provider provider;
    if (provider.Get() == nullptr) return std::nullopt;
    Key privateKey;
    {
        Blob<kPrivateBlob> blob;
        WriteHeader(blob.bytes, BCRYPT_ECDSA_PRIVATE_P256_MAGIC);
        std::memcpy(blob.bytes + kHeader, key.publicKey.data() + 1, 2 * kCoordinate);
        std::memcpy(blob.bytes + kHeader + 2 * kCoordinate, key.privateScalar.data(), kCoordinate);
        if (!BCRYPT_SUCCESS(BCryptImportKeyPair(provider.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, privateKey.Out(),
                                                blob.bytes, static_cast<ULONG>(sizeof blob.bytes), 0))) {
            return std::nullopt;
        }
    }
    Sha256Digest digest{};
    if (!Sha256Of(message, length, digest)) return std::nullopt;
    P256Signature signature{};
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptSignHash(privateKey.Get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                       signature.data(), static_cast<ULONG>(signature.size()), &written, 0)) ||
        written != signature.size()) {
        return std::nullopt;
    }
    // A private scalar that does not belong to the public point may sign happily: only a check
    // with the public key shows the pair holds.
    if (VerifyP256(key.publicKey, message, length, signature) != EcdsaCheck::Valid) return std::nullopt;
    return signature;
}

}  // namespace tolvane
