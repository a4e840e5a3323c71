// The record log as a line depends on it: a full disk takes back the broken line, and a log
// cannot be turned against the user (a planted link, a FIFO, a device, someone else's file).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/station/record_log.h"
#include "tests/unit/unit_support.h"

namespace tolvane::cli {
namespace {

using unit::Bytes;
using unit::ScratchDir;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The disk is full at `bytes` for this process while it lives: RLIMIT_FSIZE, with SIGXFSZ
// ignored, makes a write past it short and the next one fail, as a full disk does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_valid = getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_valid = m_valid && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Valid() const { return m_valid; }

private:
    rlimit m_saved{};
    sighandler_t m_oldHandler = SIG_DFL;
    bool m_valid = false;
};

TEST(RecordLogPosix, FullDiskTakesBackTheBrokenLineAndNamesThePathAndTheReason) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("record.jsonl");
    std::string error;
    const auto log = OpenRecordLog(path, error);
    ASSERT_NE(log, nullptr) << error;
    ASSERT_TRUE(log->Append(std::string(90, 'a'), error)) << error;  // 91 bytes with its line break
    {
        FileSizeLimit full(128);
        ASSERT_TRUE(full.Valid());
        // Only 37 of its 101 bytes fit: the line must not stay half written.
        EXPECT_FALSE(log->Append(std::string(100, 'b'), error));
    }
    EXPECT_EQ(error, "cannot write to " + path + ": " + std::strerror(EFBIG));
    EXPECT_EQ(Contents(path), std::string(90, 'a') + "\n");
    // Room again: the next record starts a line of its own.
    ASSERT_TRUE(log->Append("c", error)) << error;
    EXPECT_EQ(Contents(path), std::string(90, 'a') + "\nc\n");
}

TEST(RecordLogPosix, CreatedReadableByItsOwnerAndGroupOnly) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const mode_t saved = umask(0);
    std::string error;
    const auto log = OpenRecordLog(dir.Path("record.jsonl"), error);
    umask(saved);
    ASSERT_NE(log, nullptr) << error;
    struct stat info {};
    ASSERT_EQ(stat(dir.Path("record.jsonl").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(RecordLogPosix, RefusesWhatIsNotTheCallersOwnRegularFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string victim = dir.WriteFile("shell-startup", Bytes{'#', '\n'});
    ASSERT_EQ(symlink(victim.c_str(), dir.Path("link.jsonl").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("nowhere").c_str(), dir.Path("dangling.jsonl").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Path("fifo.jsonl").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases = {
        {dir.Path("link.jsonl"), "it is a symbolic link, which a record log may not be"},
        {dir.Path("dangling.jsonl"), "it is a symbolic link, which a record log may not be"},
        {dir.Path("fifo.jsonl"), std::strerror(ENXIO)},  // no reader: refused at once, not waited on
        {"/dev/null", "it is not a regular file"},
    };
    if (geteuid() == 0) {
        const std::string theirs = dir.WriteFile("theirs.jsonl", Bytes{});
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({theirs, "it belongs to another user (uid 65534), not to the one running the flasher"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(OpenRecordLog(c.path, error), nullptr);
        EXPECT_EQ(error, "cannot open " + c.path + ": " + c.reason);
    }
    EXPECT_EQ(Contents(victim), "#\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("nowhere")));
}

}  // namespace
}  // namespace tolvane::cli
