#include "update/update_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/worker_host.h"

namespace tolvane {
namespace {

TEST(ResultText, TextAndCaptionForEveryCode) {
    struct Case {
        int32_t code;
        std::string text;
        std::string caption;
    };
    const std::vector<Case> cases = {
        {0, "Upgrade Successful", "Info"},     {1, "Error Opening Port", "Error"},
        {2, "File System Error", "Error"},     {3, "Communication Error", "Error"},
        {4, "Communication Timeout", "Error"}, {5, "Invalid Response", "Error"},
        {6, "Not Allowed", "Error"},           {7, "Operation Failed", "Error"},
        {8, "Programming Error", "Error"},     {9, "Verification Error", "Error"},
        {10, "Memory Error", "Error"},         {11, "Broken Update Package", "Error"},
        {12, "Unknown Error", "Error"},        {-1, "Unknown Error", "Error"},
        {INT32_MIN, "Unknown Error", "Error"}, {INT32_MAX, "Unknown Error", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ResultText(c.code), c.text);
        EXPECT_EQ(ResultCaption(c.code), c.caption);
    }
}

TEST(FormatPortPath, ShortNamesBelowTenDevicePathsFromTenUp) {
    struct Case {
        int number;
        std::string path;
    };
    const std::vector<Case> cases = {
        {0, ""}, {1, "COM1"}, {7, "COM7"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {300, "\\\\.\\COM300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(FormatPortPath(c.number), c.path);
    }
}

}  // namespace
}  // namespace tolvane
