// The output of -o on POSIX systems: a stream is written into, anything else is replaced.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/file_bytes.h"
#include "tools/output_file.h"
#include "tools/package_signing.h"

namespace tolvane::tools {

namespace {

bool Within(std::string_view folder, std::string_view top) {
    return folder.substr(0, top.size()) == top && (folder.size() == top.size() || folder[top.size()] == '/');
}

// Whether `path` names a stream to write into rather than a file to replace: a pipe, socket
// or character device (where a link leads; the caller's own `-o >(...)`, /dev/null, a
// terminal), or a name in /dev or /proc, where the system keeps the names of the caller's open
// files (/dev/stdout -> /proc/self/fd/1, which may be a file the shell redirected to).
bool IsStream(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 &&
        (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode))) {
        return true;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    return real != nullptr && (Within(real.get(), "/dev") || Within(real.get(), "/proc"));
}

}  // namespace

bool WriteOutputFile(const std::string& path, const Bytes& bytes, std::string& reason) {
    if (IsStream(path)) return WriteFileBytes(path, bytes, reason);
    return ReplaceWithNewFile(path, std::string(bytes.begin(), bytes.end()), reason);
}

}  // namespace tolvane::tools
