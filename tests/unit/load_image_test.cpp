#include "update/load_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "update/device/image_format.h"
#include "unit_support.h"

namespace tolvane {
namespace {

using unit::Bytes;

// A package that already holds something, to show that a failed load leaves it empty.
UpdatePackage Prefilled() {
    UpdatePackage package;
    package.data.reset(new uint8_t[3]{1, 2, 3});
    package.size = 3;
    return package;
}

// The worker copies the package it was handed; the copy keeps every byte.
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
