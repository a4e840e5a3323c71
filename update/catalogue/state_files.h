// The catalogue's files on this computer: the state and the package cache. Written whole or
// not at all (a temporary file in the same folder, then renamed over the old one), never
// through a link planted in the folder. On Linux: ~/.local/state/tolvane and
// ~/.cache/tolvane/packages (or $XDG_STATE_HOME, $XDG_CACHE_HOME); on Windows under
// %LOCALAPPDATA%\Tolvane. A station names one folder for both (--state DIR).
#pragma once

#include <optional>
#include <string>

namespace tolvane::catalogue {

std::string DefaultStateFolder();
std::string DefaultCacheFolder();

// Creates `folder` (and its parents, readable by the owner only) when missing, then replaces
// `folder`/`name` with `bytes`. False, with "PATH: reason" in `error`, when that fails.
bool WriteFileAtomically(const std::string& folder, const std::string& name, const std::string& bytes,
                         std::string& error);

// The file `folder`/`name` of at most `limit` bytes, not followed through a link; nothing when
// it does not exist (`error` empty) or cannot be read (`error` says why).
std::optional<std::string> ReadOwnFile(const std::string& folder, const std::string& name, size_t limit,
                                       std::string& error);

}  // namespace tolvane::catalogue
