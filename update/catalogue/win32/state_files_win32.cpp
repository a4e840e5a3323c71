// The catalogue's files under %LOCALAPPDATA%\Tolvane: written to a new temporary file, then
// moved over the old one (MoveFileEx replaces a reparse point itself, never its target); read
// without following a reparse point.
#include <windows.h>

#include <cstdlib>
#include <random>

#include "serial/win32/system_message.h"
#include "update/catalogue/state_files.h"

namespace tolvane::catalogue {

namespace {

std::string LocalAppData() {
    const char* set = std::getenv("LOCALAPPDATA");
    return set != nullptr && set[0] != '\0' ? set : "C:\\ProgramData";
}

bool MakeFolders(const std::string& folder, std::string& error) {
    for (size_t at = folder.find_first_of("\\/", 3);; at = folder.find_first_of("\\/", at + 1)) {
        const std::string part = folder.substr(0, at);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = part + ": " + SystemMessage(GetLastError());
            return false;
        }
        if (at == std::string::npos) return true;
    }
}

}  // namespace

std::string DefaultStateFolder() { return LocalAppData() + "\\Tolvane\\state"; }
std::string DefaultCacheFolder() { return LocalAppData() + "\\Tolvane\\packages"; }

bool WriteFileAtomically(const std::string& folder, const std::string& name, const std::string& bytes,
                         std::string& error) {
    if (!MakeFolders(folder, error)) return false;
    const std::string target = folder + "\\" + name;
    std::random_device random;
    const std::string temporary = folder + "\\." + name + "." + std::to_string(random()) + ".tmp";
    const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = temporary + ": " + SystemMessage(GetLastError());
        return false;
    }
    DWORD written = 0;
    const bool whole = bytes.size() <= MAXDWORD &&
                       WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                       written == bytes.size() && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!whole || !MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = target + ": " + SystemMessage(whole ? GetLastError() : writeError);
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadOwnFile(const std::string& folder, const std::string& name, size_t limit,
                                       std::string& error) {
    error.clear();
    const std::string path = folder + "\\" + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) error = path + ": " + SystemMessage(code);
        return std::nullopt;
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = path + ": it is a link or a folder";
        return std::nullopt;
    }
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": " + SystemMessage(GetLastError());
        return std::nullopt;
    }
    std::string bytes;
    char piece[65536];
    DWORD got = 0;
    while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0) {
        bytes.append(piece, got);
        if (bytes.size() > limit) {
            CloseHandle(file);
            error = path + ": larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
    CloseHandle(file);
    return bytes;
}

}  // namespace tolvane::catalogue
