// Where a station's record lines go besides standard output and the record log: a publisher
// that keeps each line durable before the station goes on and sends it on later.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::cli {

class RecordForward {
public:
    virtual ~RecordForward() = default;
    // Keeps `line` (one record line without its line break). False, with the reason in
    // `error`, when it could not be kept.
    virtual bool Keep(std::string_view line, std::string& error) = 0;
};

}  // namespace tolvane::cli
