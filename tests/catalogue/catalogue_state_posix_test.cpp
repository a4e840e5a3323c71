// The catalogue's state on a POSIX file system: written whole, never through a planted link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/catalogue/catalogue_fixture.h"
#include "update/catalogue/state_files.h"

namespace tolvane::catalogue::test {
namespace {

TEST(CatalogueState, WrittenWholeAndNeverThroughALink) {
    CatalogueFolder folder;
    const std::string state = folder.Path() + "/state";
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(state, "state.json", "one", error)) << error;
    ASSERT_TRUE(WriteFileAtomically(state, "state.json", "two", error)) << error;
    EXPECT_EQ(ReadOwnFile(state, "state.json", 100, error), std::optional<std::string>("two"));
    // A link planted where the state goes: the link is replaced, its target left alone.
    folder.Write("victim", "precious");
    std::filesystem::remove(state + "/state.json");
    std::filesystem::create_symlink(folder.Path() + "/victim", state + "/state.json");
    EXPECT_FALSE(ReadOwnFile(state, "state.json", 100, error));
    EXPECT_NE(error.find("it is a link"), std::string::npos) << error;
    ASSERT_TRUE(WriteFileAtomically(state, "state.json", "three", error)) << error;
    std::ifstream victim(folder.Path() + "/victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(state + "/state.json"));
    EXPECT_EQ(ReadOwnFile(state, "state.json", 100, error), std::optional<std::string>("three"));
    EXPECT_FALSE(ReadOwnFile(state, "missing.json", 100, error));
    EXPECT_TRUE(error.empty());
}

}  // namespace
}  // namespace tolvane::catalogue::test
