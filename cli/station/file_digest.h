// SHA-256 of the package file, for the record of what went onto a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "update/sha256.h"

namespace tolvane::cli {

struct FileDigest {
    uint64_t size = 0;   // the bytes the digest was taken over: the bytes every unit is sent
    std::string sha256;  // lowercase hex
};

// Reads the whole file at `path` as a package file is read (update/package_file.h). Nothing
// when it cannot be read, with "cannot read <path>: <the reason>" in `error`. The flasher
// takes its digest from the package it read once (FirmwarePackage), not from this.
std::optional<FileDigest> FileSha256(const std::string& path, std::string& error);

std::string HexText(const uint8_t* bytes, size_t length);

}  // namespace tolvane::cli
