// MD5 from Windows' own cryptography provider (CNG).
#include <windows.h>

#include <bcrypt.h>

#include <limits>

#include "update/md5.h"

namespace tolvane {

bool Md5(const uint8_t* data, size_t length, Md5Digest& digest) {
    digest.fill(0);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most 4 GiB - 1 per call.
    while (ok && length > 0) {
        const ULONG piece =
            length > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(length);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), piece, 0));
        data += piece;
        length -= piece;
    }
    if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) digest.fill(0);
    return ok;
}

}  // namespace tolvane
