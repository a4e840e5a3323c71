// The user name and password a program gives the broker, read from a file that only its owner
// can read. They never come from the command line, and no message repeats them.
#pragma once

#include <optional>
#include <string>

namespace tolvane::broker {

struct Credentials {
    std::string username;
    std::string password;
};

// The file's text: "username = NAME" and "password = SECRET" on lines of their own; '#' starts
// a comment line. Nothing, with the reason in `error`, for any other line or a missing user
// name. The reason names the line's number, never its text.
std::optional<Credentials> ParseCredentials(const std::string& text, std::string& error);

// Reads `path`: refused unless it is a regular file (not a link) owned by this user that no one
// else may read or write. Nothing, with "<path>: <reason>" in `error`.
std::optional<Credentials> ReadCredentialsFile(const std::string& path, std::string& error);

}  // namespace tolvane::broker
