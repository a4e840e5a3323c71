#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli/station/record_log.h"

namespace tolvane::cli {
namespace {

// /dev/full takes the open and answers every write as a full disk would.
TEST(RecordLogPosix, FullDiskNamesThePathAndTheReason) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    std::string error;
    const auto log = OpenRecordLog("/dev/full", error);
    ASSERT_NE(log, nullptr) << error;
    EXPECT_FALSE(log->Append("{}", error));
    EXPECT_EQ(error, std::string("cannot write to /dev/full: ") + std::strerror(ENOSPC));
}

}  // namespace
}  // namespace tolvane::cli
