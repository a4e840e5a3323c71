// Reading the small files the signature rule judges or trusts (a NAME.sig, key files, the
// administrator's policy file): a regular file only, opened without blocking (a FIFO or a
// device put in a file's place is refused, never waited on), and no larger than asked.
// One implementation per system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tolvane {

// Who must own a file for it to count.
enum class FileOwner {
    Anyone,   // a file the person names or brings
    Machine,  // installed: root or the Administrators own it, nobody else can write it, and
              // it is not a link (a link is not followed)
};

// The whole file at `path`, of at most `limit` bytes; nothing, with the reason in `error`
// ("no such file", "it is not a regular file", "it is larger than N bytes", ...). The reason
// never quotes the file's content.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit, std::string& error,
                                         FileOwner owner = FileOwner::Anyone);

// Whether `folder` is one only the machine's administrators can change: not a link, owned by
// root or the Administrators, writable by nobody else, and so is every folder above it (a
// folder anyone may write to counts only where it keeps others from renaming what they do not
// own, as /tmp does). False, with the reason in `error`.
bool IsMachineFolder(const std::string& folder, std::string& error);

}  // namespace tolvane
