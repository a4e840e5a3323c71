// Careful reading of a sysfs tree (the real /sys, or a tree of the same shape elsewhere) for
// the Linux port and USB sources. Everything in the tree is untrusted input: every read is
// capped, only regular files are read, links are followed only while they stay inside the
// tree's root, and a missing or odd entry reads as "nothing".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane {

// The most read from one attribute file.
inline constexpr size_t SYSFS_READ_CAP = 64 * 1024;
// The most entries taken from one directory.
inline constexpr size_t SYSFS_LIST_CAP = 4096;

class SysfsReader {
public:
    explicit SysfsReader(std::filesystem::path root);

    const std::filesystem::path& Root() const { return m_root; }

    // `path` with every link followed, if it exists and lies inside the root. Answers are
    // remembered until Forget: one walk of the tree asks for the same paths many times.
    std::optional<std::filesystem::path> Resolve(const std::filesystem::path& path) const;
    // Drops what Resolve remembered; called when a new walk of the tree begins.
    void Forget() const;
    // `resolved` (a result of Resolve) relative to the root, '/'-separated.
    std::string Relative(const std::filesystem::path& resolved) const;

    // The bytes of a regular file, at most `cap` of them. A link as the last part of the path,
    // a device node or a pipe reads as nothing.
    std::optional<std::string> ReadBytes(const std::filesystem::path& file, size_t cap = SYSFS_READ_CAP) const;
    // An attribute's text: up to its first NUL, without the newline that ends it.
    std::optional<std::string> ReadText(const std::filesystem::path& file) const;
    // A whole number in `base` (10 or 16), with white space around it, no greater than `max`.
    std::optional<uint32_t> ReadNumber(const std::filesystem::path& file, int base, uint32_t max) const;

    bool IsLink(const std::filesystem::path& path) const;
    // The last part of a link's target: "cdc_acm" for driver -> ../../../bus/usb/drivers/cdc_acm.
    std::optional<std::string> LinkTargetName(const std::filesystem::path& link) const;

    // The names in a directory in NaturalLess order; nothing when it cannot be listed.
    std::optional<std::vector<std::string>> List(const std::filesystem::path& dir) const;

private:
    std::optional<std::filesystem::path> CanonicalRoot() const;
    // `path` with every link followed, wherever it leads; `linksLeft` bounds link chains.
    std::optional<std::filesystem::path> ResolveAnywhere(const std::filesystem::path& path, int& linksLeft) const;

    std::filesystem::path m_root;
    mutable std::optional<std::filesystem::path> m_canonicalRoot;
    mutable std::unordered_map<std::string, std::optional<std::filesystem::path>> m_resolved;  // inside the root
    mutable std::unordered_map<std::string, std::optional<std::filesystem::path>> m_anywhere;  // any answer
};

// Orders names with their digit runs compared as numbers: "usb2" < "usb10", "1-2" < "1-10".
bool NaturalLess(const std::string& a, const std::string& b);

// Reads a whole number in `base` (10 or 16) that makes up all of `text` but for white space
// around it, no greater than `max`.
std::optional<uint32_t> ParseWholeNumber(const std::string& text, int base, uint32_t max);

}  // namespace tolvane
