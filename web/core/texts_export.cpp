// What the page shows that the native programs define: the version and the result texts.
#include <emscripten.h>

#include <string>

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
