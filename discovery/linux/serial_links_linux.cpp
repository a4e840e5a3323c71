// The links in /dev/serial/by-id, followed within the directory that stands for /dev.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "discovery/display_safe.h"
#include "discovery/serial_links.h"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

// udev links straight to the node; a few more steps allow for links made by hand, and end loops.
constexpr int kMaxSteps = 8;

// `path` relative to `root` when it lies strictly below it.
std::optional<fs::path> BelowRoot(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative;
}

// The node the link `at` leads to, named as below /dev; nothing when the way leaves the root, ends
// nowhere or goes on too long.
std::optional<std::string> NodeOf(const fs::path& root, fs::path at) {
    std::error_code error;
    for (int step = 0; step <= kMaxSteps; ++step) {
        const fs::file_status status = fs::symlink_status(at, error);
        if (error || !fs::exists(status)) return std::nullopt;
        if (!fs::is_symlink(status)) {
            const auto relative = BelowRoot(root, at);
            if (!relative) return std::nullopt;
            return "/dev/" + relative->generic_string();
        }
        const fs::path target = fs::read_symlink(at, error);
        if (error || target.empty()) return std::nullopt;
        fs::path next;
        if (target.is_absolute()) {
            const auto relative = BelowRoot("/dev", target.lexically_normal());
            if (!relative) return std::nullopt;
            next = root / *relative;
        } else {
            next = (at.parent_path() / target).lexically_normal();
        }
        if (!BelowRoot(root, next)) return std::nullopt;
        at = std::move(next);
    }
    return std::nullopt;
}

}  // namespace

std::vector<SerialLink> ReadSerialByIdLinks(const std::string& devRoot) {
    std::vector<SerialLink> links;
    if (devRoot.empty()) return links;
    fs::path root = fs::path(devRoot).lexically_normal();
    if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();  // "/dev/"
    std::error_code error;
    fs::directory_iterator entry(root / "serial" / "by-id", error);
    for (size_t seen = 0; !error && entry != fs::directory_iterator() && seen < SERIAL_LINKS_MAX; ++seen) {
        std::string name = entry->path().filename().string();
        if (name.size() <= SERIAL_LINK_NAME_MAX && entry->is_symlink(error)) {
            if (auto node = NodeOf(root, entry->path())) links.push_back({DisplaySafe(name), std::move(*node)});
        }
        entry.increment(error);
    }
    // The directory's order is the file system's; the list's is the names'.
    std::sort(links.begin(), links.end(), [](const SerialLink& a, const SerialLink& b) { return a.name < b.name; });
    return links;
}

}  // namespace tolvane
