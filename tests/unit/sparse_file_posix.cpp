#include <fcntl.h>
#include <unistd.h>

#include "sparse_file.h"

namespace tolvane::unit {

bool MakeSparseFile(const std::string& path, uint64_t length) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool grown = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    return grown;
}

}  // namespace tolvane::unit
