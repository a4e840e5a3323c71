#include "update/sha256.h"

namespace tolvane {

bool Sha256Of(const uint8_t* data, size_t length, Sha256Digest& digest) {
    Sha256 hash;
    return hash.Update(data, length) && hash.Finish(digest);
}

}  // namespace tolvane
