#include "web/core/page_port.h"

#include <emscripten.h>

#include <array>

// The functions behind these live in the core worker's script (core-worker.js, `self.core`).
// clang-format off: the bodies of EM_JS are JavaScript, which the C++ formatter breaks
EM_ASYNC_JS(int, tv_port_open, (int portNumber), { return (await self.core.portOpen(portNumber)) ? 1 : 0; });
EM_JS(int, tv_port_error, (char* buffer, int size), { return stringToUTF8(self.core.portError(), buffer, size); });
EM_ASYNC_JS(void, tv_port_close, (), { await self.core.portClose(); });
EM_ASYNC_JS(int, tv_port_read, (uint8_t * buffer, int capacity), {
    const bytes = await self.core.portRead(capacity);
    HEAPU8.set(bytes, buffer);
    return bytes.length;
});
EM_JS(void, tv_port_discard, (), { self.core.portDiscard(); });
EM_JS(int, tv_port_lost, (char* buffer, int size), { return stringToUTF8(self.core.portLost(), buffer, size); });
EM_ASYNC_JS(int, tv_port_write, (const uint8_t* bytes, int length, int waitMs),
            { return await self.core.portWrite(HEAPU8.slice(bytes, bytes + length), waitMs); });
// clang-format on

namespace tolvane::web {

bool PagePort::Open(int portNumber) {
    if (m_open) return true;
    m_lineError = {};
    if (tv_port_open(portNumber) == 0) {
        std::array<char, 512> text{};
        tv_port_error(text.data(), static_cast<int>(text.size()));
        m_error = text.data();
        return false;
    }
    m_error.clear();
    m_open = true;
    return true;
}

void PagePort::Close() {
    if (!m_open) return;
    m_open = false;
    tv_port_close();
}

uint32_t PagePort::ReadAvailable(uint8_t* buffer) {
    if (!m_open) return 0;
    const int count = tv_port_read(buffer, static_cast<int>(READ_CHUNK_SIZE));
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

void PagePort::DiscardInput() {
    if (m_open) tv_port_discard();
}

uint32_t PagePort::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    if (!m_open) return 0;
    const int taken = tv_port_write(bytes, static_cast<int>(length), static_cast<int>(waitMs));
    if (taken == static_cast<int>(length)) {
        m_lineError = {};
    } else if (m_lineError.fault == LineFault::None) {
        std::array<char, 512> text{};
        tv_port_lost(text.data(), static_cast<int>(text.size()));
        if (text[0] != '\0') m_lineError = {LineFault::Gone, text.data()};
    }
    return taken > 0 ? static_cast<uint32_t>(taken) : 0;
}

}  // namespace tolvane::web
