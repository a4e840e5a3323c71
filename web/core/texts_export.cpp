// What the page shows that the native programs define: the version and the result texts; and
// how much of a file the page reads for a signature or a key, as the native programs read it.
#include <emscripten.h>

#include <string>

#include "update/signature/signature_file.h"
#include "update/signature/signing_keys.h"
#include "update/update_result.h"
#include "update/version.h"

// The version, as every program answers --version.
extern "C" EMSCRIPTEN_KEEPALIVE const char* tv_version() {
    static const std::string text(tolvane::ProgramVersion());
    return text.c_str();
}

// The result texts and captions, from the one table the dialog and the flasher use.
extern "C" EMSCRIPTEN_KEEPALIVE const char* tv_result_text(int code) {
    static std::string text;
    text = tolvane::ResultText(code);
    return text.c_str();
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* tv_result_caption(int code) {
    static std::string text;
    text = tolvane::ResultCaption(code);
    return text.c_str();
}

// One byte more than the largest signature file and key file: a larger file is read that far
// and refused for its length, and a file of gigabytes is never read whole.
extern "C" EMSCRIPTEN_KEEPALIVE int tv_signature_read_limit() {
    return static_cast<int>(tolvane::SIGNATURE_FILE_LIMIT + 1);
}

extern "C" EMSCRIPTEN_KEEPALIVE int tv_key_read_limit() { return static_cast<int>(tolvane::KEY_FILE_LIMIT + 1); }
