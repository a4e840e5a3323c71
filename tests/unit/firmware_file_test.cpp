#include "cli/firmware_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "unit_support.h"

namespace tolvane::cli {
namespace {

using unit::ScratchDir;

struct UnreadableCase {
    std::string name;
    // Makes the file in `dir` and returns its path; empty when the case cannot be shown here.
    std::function<std::string(const ScratchDir& dir)> make;
    int error;  // the reason wanted, as an errno value; 0: the file passes
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }


class FirmwareFileUnreadableTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(FirmwareFileUnreadableTest, GivesTheSystemsReasonOrPasses) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = GetParam().make(dir);
    if (path.empty()) GTEST_SKIP() << "not possible for this user or system";
    const auto reason = FirmwareFileUnreadable(path);
    if (GetParam().error == 0) {
        EXPECT_EQ(reason, std::nullopt);
    } else {
        EXPECT_EQ(reason, std::optional<std::string>(std::strerror(GetParam().error)));
    }
}

const UnreadableCase kCases[] = {
    {"Missing", [](const ScratchDir& dir) { return dir.Path("missing.bin"); }, ENOENT},
    {"Directory",
     [](const ScratchDir& dir) {
         std::filesystem::create_directory(dir.Path("folder"));
         return dir.Path("folder");
     },
     EISDIR},
    // Whether these hold an image is not the flasher's first look to judge.
    {"Empty", [](const ScratchDir& dir) { return dir.WriteFile("empty.bin", {}); }, 0},
    {"OneByte", [](const ScratchDir& dir) { return dir.WriteFile("one.bin", {0x51}); }, 0},
#ifndef _WIN32
    {"BelowAFile",
     [](const ScratchDir& dir) { return dir.WriteFile("image.bin", {1, 2, 3}) + "/inner.bin"; }, ENOTDIR},
    {"NoReadPermission",
     [](const ScratchDir& dir) {
         // Permission bits do not stop the superuser from reading.
         if (geteuid() == 0) return std::string();
         std::string path = dir.WriteFile("locked.bin", {1, 2, 3});
         chmod(path.c_str(), 0);
         return path;
     },
     EACCES},
#endif
#ifdef __linux__
    // Opens, but its first byte (address 0 of this process) cannot be read, even by root.
    {"FirstReadFails", [](const ScratchDir&) { return std::string("/proc/self/mem"); }, EIO},
#endif
};

INSTANTIATE_TEST_SUITE_P(FirmwareFile, FirmwareFileUnreadableTest, ::testing::ValuesIn(kCases), unit::CaseName());

}  // namespace
}  // namespace tolvane::cli
