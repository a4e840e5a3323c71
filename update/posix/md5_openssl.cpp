#include <openssl/evp.h>

#include "update/md5.h"

namespace tolvane {

bool Md5(const uint8_t* data, size_t length, Md5Digest& digest) {
    digest.fill(0);
    unsigned int digestLength = 0;
    return EVP_Digest(data, length, digest.data(), &digestLength, EVP_md5(), nullptr) == 1 &&
           digestLength == digest.size();
}

}  // namespace tolvane
