// Sizes typed on a command line, as the image tool and the benchmark read them.
#include <gtest/gtest.h>

#include "tools/size_text.h"

namespace tolvane::tools {
namespace {

TEST(ParseSize, ReadsNumbersWithTheirUnitAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"4096", 4096},
        {"0x10", 16},
        {"2K", 2048},
        {"3m", 3u << 20},
        {"0", 0},
        {"17592186044415M", uint64_t{17592186044415} << 20},
        {"17592186044416M", std::nullopt},  // past 64 bits once scaled
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"12Q", std::nullopt},
        {"2KB", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSize(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tolvane::tools
