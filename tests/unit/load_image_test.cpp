#include "update/load_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sparse_file.h"
#include "device/image_format.h"
#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;
using unit::ScratchDir;

// A package that already holds something, to show that a failed load leaves it empty.
UpdatePackage Prefilled() {
    UpdatePackage package;
    package.data.reset(new uint8_t[3]{1, 2, 3});
    package.size = 3;
    return package;
}

TEST(LoadImage, ReadsTheWholeFileByteForByte) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    for (size_t length : {size_t{1}, size_t{4096}, size_t{100000}}) {
        SCOPED_TRACE(length);
        const Bytes content = tools::PatternBytes(length, static_cast<uint32_t>(length));
        const std::string path = dir.WriteFile("image.bin", content);
        UpdatePackage package = Prefilled();
        ASSERT_EQ(LoadImage(path, package), UPDATE_SUCCESS);
        ASSERT_EQ(package.size, length);
        ASSERT_FALSE(package.Empty());
        EXPECT_EQ(Bytes(package.data.get(), package.data.get() + package.size), content);
    }
}

TEST(LoadImage, EmptyFileLoadsWithSizeZero) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    UpdatePackage package = Prefilled();
    EXPECT_EQ(LoadImage(dir.WriteFile("empty.bin", {}), package), UPDATE_SUCCESS);
    EXPECT_EQ(package.size, 0u);
}

struct FailureCase {
    std::string name;
    std::function<std::string(const ScratchDir&)> makePath;
};

TEST(LoadImage, UnreadablePathsAreFileSystemErrors) {
    const std::vector<FailureCase> cases = {
        {"MissingFile", [](const ScratchDir& dir) { return dir.Path("missing.bin"); }},
        {"MissingDirectory", [](const ScratchDir& dir) { return dir.Path("nowhere/image.bin"); }},
        {"Directory", [](const ScratchDir& dir) { return dir.Path(""); }},
        {"EmptyPath", [](const ScratchDir&) { return std::string(); }},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatePackage package = Prefilled();
        EXPECT_EQ(LoadImage(c.makePath(dir), package), UPDATE_ERR_FILE_SYSTEM);
        EXPECT_TRUE(package.Empty());
        EXPECT_EQ(package.size, 0u);
    }
}

// No image can hold 4 GiB or more; the size is refused before any buffer is asked for.
// The files are sparse, so they take no disk space.
TEST(LoadImage, FilesOf4GiBOrMoreAreMemoryErrors) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    constexpr uint64_t kFourGiB = uint64_t{1} << 32;
    for (uint64_t length : {kFourGiB, kFourGiB + 1}) {
        SCOPED_TRACE(std::to_string(length));
        const std::string path = dir.Path("large.bin");
        if (!unit::MakeSparseFile(path, length)) {
            GTEST_SKIP() << "the file system refuses a sparse file of " << length << " bytes";
        }
        UpdatePackage package = Prefilled();
        EXPECT_EQ(LoadImage(path, package), UPDATE_ERR_MEMORY);
        EXPECT_TRUE(package.Empty());
    }
}

// The page hands the package over in memory; it loads by the same rules as a file.
TEST(CopyImage, CopiesTheBytesHandedOverUnderTheSameRules) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{70000}}) {
        SCOPED_TRACE(length);
        const Bytes content = tools::PatternBytes(length, 7);
        UpdatePackage package = Prefilled();
        ASSERT_EQ(CopyImage(content.data(), content.size(), package), UPDATE_SUCCESS);
        ASSERT_FALSE(package.Empty());
        EXPECT_EQ(Bytes(package.data.get(), package.data.get() + package.size), content);
    }
    // A size no image can hold is refused before a byte is read.
    UpdatePackage package = Prefilled();
    EXPECT_EQ(CopyImage(nullptr, size_t{1} << 32, package), UPDATE_ERR_MEMORY);
    EXPECT_TRUE(package.Empty());
}

}  // namespace
}  // namespace tolvane
