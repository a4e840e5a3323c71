// Outcome of one firmware update run and the text shown for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

enum UpdateResult : int32_t {
    UPDATE_SUCCESS = 0,
    UPDATE_ERR_OPEN_PORT = 1,
    UPDATE_ERR_FILE_SYSTEM = 2,
    UPDATE_ERR_COMM = 3,
    UPDATE_ERR_TIMEOUT = 4,
    UPDATE_ERR_INVALID_RESPONSE = 5,
    UPDATE_ERR_NOT_ALLOWED = 6,
    UPDATE_ERR_OPERATION_FAILED = 7,
    UPDATE_ERR_PROGRAMMING = 8,
    UPDATE_ERR_VERIFICATION = 9,
    UPDATE_ERR_MEMORY = 10,
    UPDATE_ERR_BROKEN_PACKAGE = 11,
};

// The text for a result code. The code is taken as an unsigned 32-bit number,
// so negative values and anything above 11 read "Unknown Error".
std::string_view ResultText(int32_t code);

// The message box caption: "Info" for success only, "Error" for everything else.
std::string_view ResultCaption(int32_t code);

}  // namespace tolvane
