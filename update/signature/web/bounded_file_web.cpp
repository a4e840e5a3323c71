// Small files in the page: its files are in memory, put there by the page itself, so there is
// nothing to block on and no installed keys folder (the page is handed its keys).
#include <filesystem>
#include <fstream>
#include <system_error>

#include "update/signature/bounded_file.h"

namespace tolvane {

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit, std::string& error, FileOwner owner) {
    namespace fs = std::filesystem;
    std::error_code code;
    if (owner == FileOwner::Machine) {
        error = "the page has no installed files";
        return std::nullopt;
    }
    const auto status = fs::status(path, code);
    if (status.type() == fs::file_type::not_found) {
        error = "no such file";
        return std::nullopt;
    }
    if (status.type() == fs::file_type::directory) {
        error = "it is a folder";
        return std::nullopt;
    }
    if (status.type() != fs::file_type::regular) {
        error = "it is not a regular file";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "it cannot be opened";
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) {
        error = "it cannot be read";
        return std::nullopt;
    }
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > limit) {
        error = "it is larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    return text;
}

bool IsMachineFolder(const std::string& folder, std::string& error) {
    error = folder + ": the page has no installed folders";
    return false;
}

}  // namespace tolvane
