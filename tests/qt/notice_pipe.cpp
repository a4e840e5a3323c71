#include "tests/qt/notice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tolvane::testing {

namespace {
struct Record {
    uint32_t eventType;
    int32_t comNumber;
};
}  // namespace

NoticePipe::NoticePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    m_read = ends[0];
    m_write = ends[1];
    // The reader drains until empty and must not block then.
    fcntl(m_read, F_SETFL, fcntl(m_read, F_GETFL) | O_NONBLOCK);
}

NoticePipe::~NoticePipe() {
    close(m_read);
    close(m_write);
}

void NoticePipe::Send(uint32_t eventType, int comNumber) {
    const Record record{eventType, comNumber};
    // Records are far below PIPE_BUF, so each write is whole and the writer blocks rather
    // than drop one when the reader lags.
    if (write(m_write, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        throw std::runtime_error("notice pipe write failed");
    }
}

std::optional<DeviceChangeNotice> NoticePipe::Receive() {
    Record record{};
    if (read(m_read, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) return std::nullopt;
    DeviceChangeNotice notice;
    notice.eventType = record.eventType;
    notice.hasData = true;
    notice.deviceType = NOTICE_DEVICE_TYPE_PORT;
    notice.portName = "COM" + std::to_string(record.comNumber);
    return notice;
}

}  // namespace tolvane::testing
