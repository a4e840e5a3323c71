// Device-change notices through a pipe, for QtDialogView::WatchPortEvents: one thread sends
// arrivals and removals of COM ports, the window's socket notifier reads them, as it reads
// the udev monitor's. Each notice is one small record, so a burst sits whole in the pipe.
#pragma once

#include <cstdint>
#include <optional>

#include "discovery/device_change.h"

namespace tolvane::testing {

class NoticePipe {
public:
    NoticePipe();
    ~NoticePipe();
    NoticePipe(const NoticePipe&) = delete;
    NoticePipe& operator=(const NoticePipe&) = delete;

    // Any thread: queues an arrival or removal (NOTICE_DEVICE_...) of "COM<comNumber>".
    void Send(uint32_t eventType, int comNumber);
    // The end to watch, and the next queued notice or nothing (never waits).
    int ReadFd() const { return m_read; }
    std::optional<DeviceChangeNotice> Receive();

private:
    int m_read = -1;
    int m_write = -1;
};

}  // namespace tolvane::testing
