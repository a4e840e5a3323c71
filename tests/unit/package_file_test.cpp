// A package file is read once, as a regular file opened without blocking, its size judged
// before anything is read; every refusal has its reason.
#include "update/package_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sparse_file.h"
#include "update/device/image_format.h"
#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;
using unit::ScratchDir;

TEST(ReadPackageFile, ReadsTheWholeFileByteForByte) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    for (size_t length : {size_t{0}, size_t{1}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(length);
        const Bytes content = tools::PatternBytes(length, static_cast<uint32_t>(length));
        const PackageFileRead read = ReadPackageFile(dir.WriteFile("image.bin", content));
        ASSERT_EQ(read.code, UPDATE_SUCCESS) << read.reason;
        EXPECT_EQ(read.bytes, content);
        EXPECT_EQ(PackageFileUnusable(dir.Path("image.bin")), std::nullopt);
    }
    // No file chosen at all.
    EXPECT_EQ(ReadPackageFile("").reason, std::strerror(ENOENT));
    EXPECT_EQ(PackageFileUnusable(""), std::optional<std::string>(std::strerror(ENOENT)));
}

struct RefusedCase {
    std::string name;
    // Makes the file in `dir` and returns its path; empty when the case cannot be shown here.
    std::function<std::string(const ScratchDir& dir)> make;
    std::string reason;
    // Refused by the look before a read too (the dialog's Update button).
    bool refusedUnread = true;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class PackageFileRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PackageFileRefused, GivesTheReasonAndNoBytes) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string path = GetParam().make(dir);
    if (path.empty()) GTEST_SKIP() << "not possible for this user or system";
    const PackageFileRead read = ReadPackageFile(path);
    EXPECT_EQ(read.code, UPDATE_ERR_FILE_SYSTEM);
    EXPECT_EQ(read.reason, GetParam().reason);
    EXPECT_TRUE(read.bytes.empty());
    if (GetParam().refusedUnread) {
        EXPECT_EQ(PackageFileUnusable(path), std::optional<std::string>(GetParam().reason));
    }
}

const RefusedCase kRefused[] = {
    {"Missing", [](const ScratchDir& dir) { return dir.Path("missing.bin"); }, std::strerror(ENOENT)},
    {"MissingFolder", [](const ScratchDir& dir) { return dir.Path("nowhere/image.bin"); }, std::strerror(ENOENT)},
    {"Directory",
     [](const ScratchDir& dir) {
         std::filesystem::create_directory(dir.Path("folder"));
         return dir.Path("folder");
     },
     std::strerror(EISDIR)},
#ifndef _WIN32
    {"BelowAFile",
     [](const ScratchDir& dir) {
         return dir.WriteFile("image.bin", {1, 2, 3}) + "/inner.bin";
     },
     std::strerror(ENOTDIR)},
    {"NoReadPermission",
     [](const ScratchDir& dir) {
         // Permission bits do not stop the superuser from reading.
         if (geteuid() == 0) return std::string();
         std::string path = dir.WriteFile("locked.bin", {1, 2, 3});
         chmod(path.c_str(), 0);
         return path;
     },
     std::strerror(EACCES)},
    // A FIFO with no writer: opening it for reading would wait for one for ever.
    {"Fifo",
     [](const ScratchDir& dir) {
         const std::string path = dir.Path("fifo.bin");
         return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
     },
     PACKAGE_NOT_REGULAR},
    // Reading it would never end.
    {"EndlessDevice", [](const ScratchDir&) { return std::string("/dev/zero"); }, PACKAGE_NOT_REGULAR},
#endif
#ifdef __linux__
    // Opens, and is a regular file to fstat, but its first byte (address 0 of this process)
    // cannot be read, even by root.
    {"FirstReadFails", [](const ScratchDir&) { return std::string("/proc/self/mem"); }, std::strerror(EIO), false},
#endif
};

INSTANTIATE_TEST_SUITE_P(Files, PackageFileRefused, ::testing::ValuesIn(kRefused), unit::CaseName());

// No image holds 4 GiB or more: the size is refused, with that reason, before a byte is read
// or any buffer is asked for. The files are sparse, so they take no disk space.
TEST(ReadPackageFile, FilesOf4GiBOrMoreAreRefusedForTheirSizeFirst) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    constexpr uint64_t kFourGiB = uint64_t{1} << 32;
    for (uint64_t length : {kFourGiB, kFourGiB + 1, 5 * (kFourGiB / 4)}) {
        SCOPED_TRACE(std::to_string(length));
        const std::string path = dir.Path("large.bin");
        if (!unit::MakeSparseFile(path, length)) {
            GTEST_SKIP() << "the file system refuses a sparse file of " << length << " bytes";
        }
        const PackageFileRead read = ReadPackageFile(path);
        EXPECT_EQ(read.code, UPDATE_ERR_MEMORY);
        EXPECT_EQ(read.reason, PackageTooLarge(length));
        EXPECT_NE(read.reason.find(std::to_string(length) + " bytes"), std::string::npos);
        EXPECT_TRUE(read.bytes.empty());
        // The look before a read leaves the size to the read.
        EXPECT_EQ(PackageFileUnusable(path), std::nullopt);
    }
}

}  // namespace
}  // namespace tolvane
