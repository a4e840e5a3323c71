// Reading a package file once, whole, for a front end: a regular file only, opened without
// blocking (a FIFO or a device would otherwise hold the program, or never end), and no larger
// than a package may be. Each refusal has its reason in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/update_result.h"

namespace tolvane {

// The largest package: its size must fit the image's 32-bit size.
inline constexpr uint64_t PACKAGE_SIZE_LIMIT = UINT32_MAX;

struct PackageFileRead {
    UpdateResult code = UPDATE_SUCCESS;  // UPDATE_ERR_FILE_SYSTEM or UPDATE_ERR_MEMORY on refusal
    std::string reason;                  // why, without the file's name: "Is a directory", ...
    std::vector<uint8_t> bytes;          // the file's bytes, when read
};

// Reads the file at `path`. The size is judged before anything is read: a file larger than
// PACKAGE_SIZE_LIMIT is refused with that reason (UPDATE_ERR_MEMORY, as no image can hold it).
// Not a regular file, cannot be opened or read, or changed size while read: UPDATE_ERR_FILE_SYSTEM.
PackageFileRead ReadPackageFile(const std::string& path);

// Why the file at `path` cannot be opened as a package (missing, not a regular file, no
// permission), judged without reading it, for a control enabled only while it can; nothing
// when it can. Its size is judged when it is read.
std::optional<std::string> PackageFileUnusable(const std::string& path);

// The reason for a file over the limit, from its size.
std::string PackageTooLarge(uint64_t size);
// The reason for a file that is not a regular one.
inline constexpr char PACKAGE_NOT_REGULAR[] = "not a regular file";

}  // namespace tolvane
