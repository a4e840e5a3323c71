#include "cli/station/record_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "unit_support.h"

namespace tolvane::cli {
namespace {

using unit::ScratchDir;

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RecordLog, AppendsWholeLinesAfterWhatIsThere) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.WriteFile("units.jsonl", {'o', 'l', 'd', '\n'});
    std::string error;
    const auto log = OpenRecordLog(path, error);
    ASSERT_NE(log, nullptr) << error;
    ASSERT_TRUE(log->Append(R"({"unit":1})", error)) << error;
    ASSERT_TRUE(log->Append(R"({"unit":2})", error)) << error;
    // On disk already, before the log is closed.
    EXPECT_EQ(Content(path), "old\n{\"unit\":1}\n{\"unit\":2}\n");
}

TEST(RecordLog, CreatesAMissingFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("new.jsonl");
    std::string error;
    const auto log = OpenRecordLog(path, error);
    ASSERT_NE(log, nullptr) << error;
    ASSERT_TRUE(log->Append("x", error)) << error;
    EXPECT_EQ(Content(path), "x\n");
}

// Two flashers on one file: each line must land at the end as it is now, not where that
// writer's own last line ended.
TEST(RecordLog, WritersSharingAFileNeverOverwriteEachOther) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("shared.jsonl");
    std::string error;
    const auto first = OpenRecordLog(path, error);
    ASSERT_NE(first, nullptr) << error;
    const auto second = OpenRecordLog(path, error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(first->Append("a1", error)) << error;
    ASSERT_TRUE(second->Append("b1-longer", error)) << error;
    ASSERT_TRUE(first->Append("a2", error)) << error;
    ASSERT_TRUE(second->Append("b2", error)) << error;
    EXPECT_EQ(Content(path), "a1\nb1-longer\na2\nb2\n");
}

TEST(RecordLog, MissingDirectoryNamesThePathAndAReason) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = dir.Path("no-such-folder/units.jsonl");
    std::string error;
    EXPECT_EQ(OpenRecordLog(path, error), nullptr);
    const std::string prefix = "cannot open " + path + ": ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << "no reason given";
}

}  // namespace
}  // namespace tolvane::cli
