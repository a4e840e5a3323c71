// The durable record of a production line (--log FILE): one line per unit, appended and on
// disk before the flasher goes on, so a power cut loses at most the line being written.
// Several flashers may append to one file: each line goes to the end of the file in a single
// write, so lines of different processes never mix within a line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::cli {

class RecordLog {
public:
    virtual ~RecordLog() = default;
    // Appends `line` (without a line break; one is added) and waits until the system has it
    // on disk. False with "cannot write to <path>: <the system's reason>" in `error`; a line
    // that went only part of the way (a full disk) is taken back, so the file still ends with
    // the last whole record.
    virtual bool Append(std::string_view line, std::string& error) = 0;
};

// Opens `path` for appending, creating it if missing (0640 on POSIX systems). Only a regular
// file the caller owns, not through a link. Nothing, with
// "cannot open <path>: <the reason>" in `error`, otherwise. One implementation per system.
std::unique_ptr<RecordLog> OpenRecordLog(const std::string& path, std::string& error);

}  // namespace tolvane::cli
