// The outbox on POSIX systems: one file the station appends to (write, then fdatasync), read
// with pread by the publisher; FILE.sent replaced whole (write, fsync, rename) to move the
// acknowledged position. flock keeps a second process off the same outbox.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "cli/station/outbox.h"

namespace tolvane::cli {

namespace {

constexpr const char* kSentTag = "tolvane-outbox-sent ";
constexpr size_t kMaxLineBytes = 1024 * 1024;

std::string Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

class PosixOutbox final : public Outbox {
public:
    PosixOutbox(std::string path, int fd, uint64_t limit) : m_path(std::move(path)), m_fd(fd), m_limit(limit) {}
    ~PosixOutbox() override { close(m_fd); }
    PosixOutbox(const PosixOutbox&) = delete;
    PosixOutbox& operator=(const PosixOutbox&) = delete;

    bool Load(std::string& error) {
        struct stat facts {};
        if (fstat(m_fd, &facts) != 0) return Fail(errno, error);
        if (!S_ISREG(facts.st_mode)) {
            error = m_path + ": is not a regular file";
            return false;
        }
        m_size = static_cast<uint64_t>(facts.st_size);
        // A line cut short by a crash was never confirmed to the station: drop it.
        std::string text = Read(0, m_size);
        const size_t last = text.rfind('\n');
        const uint64_t whole = last == std::string::npos ? 0 : last + 1;
        if (whole != m_size) {
            if (ftruncate(m_fd, static_cast<off_t>(whole)) != 0) return Fail(errno, error);
            m_size = whole;
            text.resize(whole);
        }
        m_acked = ReadSent();
        // Beyond the end: the file was emptied after everything was acknowledged and the
        // position had not yet been written.
        // Not at the end of a line: start again from the first (a consumer drops the repeats).
        if (m_acked > m_size || (m_acked > 0 && text[m_acked - 1] != '\n')) m_acked = 0;
        m_persisted = m_acked;
        for (uint64_t i = m_acked; i < m_size; ++i) m_waitingLines += text[i] == '\n' ? 1 : 0;
        return true;
    }

    bool Append(std::string_view line, std::string& error) override {
        std::string text(line);
        text.push_back('\n');
        std::lock_guard lock(m_lock);
        if (m_size - m_acked + text.size() > m_limit) {
            error = m_path + ": the outbox is full (" + std::to_string(m_waitingLines) + " records, " +
                    std::to_string(m_size - m_acked) + " bytes not yet acknowledged by the broker)";
            return false;
        }
        if (lseek(m_fd, static_cast<off_t>(m_size), SEEK_SET) < 0 || !WriteAll(m_fd, text.data(), text.size())) {
            const int failure = errno;
            // Nothing half written stays behind for the publisher to read.
            if (ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
                // Left as it is: the publisher reads whole lines only.
            }
            return Fail(failure, error);
        }
        while (fdatasync(m_fd) != 0) {
            if (errno != EINTR) return Fail(errno, error);
        }
        m_size += text.size();
        ++m_waitingLines;
        return true;
    }

    std::vector<OutboxLine> ReadFrom(uint64_t from, size_t most) override {
        std::vector<OutboxLine> lines;
        uint64_t size = 0;
        {
            std::lock_guard lock(m_lock);
            size = m_size;
        }
        while (lines.size() < most && from < size) {
            const uint64_t chunk = std::min<uint64_t>(size - from, 64 * 1024);
            const std::string text = Read(from, chunk);
            const size_t end = text.find('\n');
            if (end == std::string::npos) {
                if (chunk >= kMaxLineBytes || from + chunk >= size) break;
                // A line longer than the chunk: read it whole.
                const std::string longer = Read(from, std::min<uint64_t>(size - from, kMaxLineBytes));
                const size_t longEnd = longer.find('\n');
                if (longEnd == std::string::npos) break;
                lines.push_back({longer.substr(0, longEnd), from + longEnd + 1});
                from += longEnd + 1;
                continue;
            }
            size_t start = 0;
            size_t next = end;
            while (next != std::string::npos && lines.size() < most) {
                lines.push_back({text.substr(start, next - start), from + next + 1});
                start = next + 1;
                next = text.find('\n', start);
            }
            from += start;
        }
        return lines;
    }

    void Acknowledge(uint64_t end) override {
        std::lock_guard lock(m_lock);
        if (end <= m_acked || end > m_size) return;
        const std::string text = Read(m_acked, end - m_acked);
        for (const char c : text) m_waitingLines -= c == '\n' ? 1 : 0;
        m_acked = end;
    }

    uint64_t Acknowledged() const override {
        std::lock_guard lock(m_lock);
        return m_acked;
    }

    bool Persist() override {
        std::lock_guard lock(m_lock);
        if (m_acked == m_size && m_size > 0) {
            // Emptied first: a crash before the position is written leaves a position beyond
            // the end, which Load reads as 0.
            if (ftruncate(m_fd, 0) == 0 && fdatasync(m_fd) == 0) {
                m_size = 0;
                m_acked = 0;
                m_waitingLines = 0;
                WriteSent(0);
                m_persisted = 0;
                return true;
            }
        }
        if (m_acked != m_persisted && WriteSent(m_acked)) m_persisted = m_acked;
        return false;
    }

    uint64_t WaitingLines() const override {
        std::lock_guard lock(m_lock);
        return m_waitingLines;
    }
    uint64_t WaitingBytes() const override {
        std::lock_guard lock(m_lock);
        return m_size - m_acked;
    }
    const std::string& Path() const override { return m_path; }

private:
    bool Fail(int systemError, std::string& error) const {
        error = m_path + ": " + Reason(systemError);
        return false;
    }

    std::string Read(uint64_t from, uint64_t size) const {
        std::string text(size, '\0');
        size_t got = 0;
        while (got < size) {
            const ssize_t n = pread(m_fd, text.data() + got, size - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        return text;
    }

    std::string SentPath() const { return m_path + ".sent"; }

    uint64_t ReadSent() const {
        const int fd = open(SentPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        char buffer[64] = {};
        const ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (got <= 0) return 0;
        const std::string_view text(buffer, static_cast<size_t>(got));
        if (!text.starts_with(kSentTag)) return 0;
        uint64_t value = 0;
        const char* first = buffer + std::strlen(kSentTag);
        const auto result = std::from_chars(first, buffer + got, value);
        return result.ec == std::errc{} ? value : 0;
    }

    bool WriteSent(uint64_t position) const {
        const std::string temporary = SentPath() + ".new";
        const std::string text = kSentTag + std::to_string(position) + "\n";
        unlink(temporary.c_str());
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) return false;
        const bool wrote = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
        close(fd);
        return wrote && rename(temporary.c_str(), SentPath().c_str()) == 0;
    }

    std::string m_path;
    int m_fd;
    uint64_t m_limit;
    mutable std::mutex m_lock;
    uint64_t m_size = 0;
    uint64_t m_acked = 0;
    uint64_t m_persisted = 0;
    uint64_t m_waitingLines = 0;
};

}  // namespace

std::unique_ptr<Outbox> OpenOutbox(const std::string& path, uint64_t limitBytes, std::string& error) {
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = path + ": " + (errno == ELOOP ? std::string("is a symbolic link") : Reason(errno));
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = path + ": another tolvane-flash is using this outbox (each station needs its own: --publish-outbox)";
        close(fd);
        return nullptr;
    }
    auto outbox = std::make_unique<PosixOutbox>(path, fd, limitBytes);
    if (!outbox->Load(error)) return nullptr;
    return outbox;
}

}  // namespace tolvane::cli
