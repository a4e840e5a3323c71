#include <gtest/gtest.h>

#include "update/update_result.h"

TEST(ResultText, Placeholder) { EXPECT_EQ(tolvane::ResultText(0), "Upgrade Successful"); }
