// A station's outbox: the record lines waiting for the broker's acknowledgement, on disk, so a
// broker that is away, a network cut or the station killed and restarted loses none of them.
// The file holds one line per record in the order the station wrote them; beside it,
// FILE.sent holds how far the broker has acknowledged. The station appends (and syncs) a line
// before it goes on; the publisher reads from where it last sent, and moves the acknowledged
// position as the broker answers. Once everything is acknowledged the file is emptied.
// A position persisted late only makes records go out twice, which their record_id lets a
// consumer drop; it never skips one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::cli {

// What the outbox holds at most of records not yet acknowledged: at about 600 bytes a record,
// some 100,000 records, days of a busy line with the broker away.
inline constexpr uint64_t OUTBOX_LIMIT_BYTES = 64ull * 1024 * 1024;

struct OutboxLine {
    std::string text;  // without its line break
    uint64_t end = 0;  // the position just after the line
};

class Outbox {
public:
    virtual ~Outbox() = default;
    // From the station's thread: appends `line` and waits until it is on disk. False, with
    // the reason in `error`, when the outbox is full or the disk refuses.
    virtual bool Append(std::string_view line, std::string& error) = 0;

    // The rest from the publisher's thread.
    // Up to `most` whole lines from position `from`.
    virtual std::vector<OutboxLine> ReadFrom(uint64_t from, size_t most) = 0;
    // The broker has acknowledged every line before `end`.
    virtual void Acknowledge(uint64_t end) = 0;
    virtual uint64_t Acknowledged() const = 0;
    // Writes the acknowledged position to disk; when every line is acknowledged, empties the
    // file and returns true: positions then start again at 0.
    virtual bool Persist() = 0;
    // Lines and bytes not yet acknowledged.
    virtual uint64_t WaitingLines() const = 0;
    virtual uint64_t WaitingBytes() const = 0;
    virtual const std::string& Path() const = 0;
};

// Opens (creating it if missing) the outbox at `path`, taking it for this process alone: two
// stations must not share one. A line cut short by a crash is dropped (it was never confirmed
// to the station). Nothing, with "<path>: <reason>" in `error`.
std::unique_ptr<Outbox> OpenOutbox(const std::string& path, uint64_t limitBytes, std::string& error);

}  // namespace tolvane::cli
