// Large files for tests that take (almost) no disk space: one implementation per system.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::unit {

// Creates or truncates `path` and sets its size to `length` bytes without writing them, so
// the file is a hole where the file system allows. False if the size cannot be set.
bool MakeSparseFile(const std::string& path, uint64_t length);

}  // namespace tolvane::unit
