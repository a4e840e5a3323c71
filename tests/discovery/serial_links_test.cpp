// The /dev/serial/by-id links, followed inside a scratch directory that stands for /dev.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/serial_links.h"
#include "tests/discovery/source_readers.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

constexpr char kById[] = "dev/serial/by-id/";

struct LinkCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // path from dev/, target as written
    std::optional<std::string> node;                         // what the by-id link "probe" leads to
};

std::ostream& operator<<(std::ostream& out, const LinkCase& c) { return out << c.name; }

class SerialLinkCases : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SerialLinkCases, LinkLeadsToTheNodeOnlyInsideTheRoot) {
    SysfsFixture scratch;
    for (const char* node : {"dev/ttyACM0", "dev/ttyUSB1"}) scratch.WriteFile(node, "");
    scratch.WriteFile("dev/usb/hiddev0", "");
    for (const auto& [path, target] : GetParam().links) scratch.Link("dev/" + path, target);

    const auto links = ReadSerialByIdLinks(scratch.Root() + "/dev");
    std::optional<std::string> node;
    for (const SerialLink& link : links) {
        if (link.name == "probe") node = link.node;
    }
    EXPECT_EQ(node, GetParam().node);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SerialLinkCases,
    ::testing::Values(
        LinkCase{"RelativeAsUdevWritesIt", {{"serial/by-id/probe", "../../ttyACM0"}}, "/dev/ttyACM0"},
        LinkCase{"AbsoluteTakenBelowTheRoot", {{"serial/by-id/probe", "/dev/ttyUSB1"}}, "/dev/ttyUSB1"},
        LinkCase{"NodeInASubdirectory", {{"serial/by-id/probe", "../../usb/hiddev0"}}, "/dev/usb/hiddev0"},
        LinkCase{"ThroughASecondLink", {{"serial/by-id/probe", "../../alias"}, {"alias", "ttyACM0"}}, "/dev/ttyACM0"},
        LinkCase{"UpAndBackDownStaysInside", {{"serial/by-id/probe", "../../usb/../ttyACM0"}}, "/dev/ttyACM0"},
        LinkCase{"OutOfTheRoot", {{"serial/by-id/probe", "../../../bus"}}, std::nullopt},
        // Not even a link outside is read, though it would lead back in.
        LinkCase{"ThroughALinkOutside",
                 {{"serial/by-id/probe", "../../../outside"}, {"../outside", "dev/ttyACM0"}},
                 std::nullopt},
        LinkCase{"AbsoluteOutsideDev", {{"serial/by-id/probe", "/etc/hostname"}}, std::nullopt},
        LinkCase{"AbsoluteClimbingOutOfDev", {{"serial/by-id/probe", "/dev/../etc/hostname"}}, std::nullopt},
        LinkCase{"TheRootItself", {{"serial/by-id/probe", "../.."}}, std::nullopt},
        LinkCase{"Dangling", {{"serial/by-id/probe", "../../ttyACM9"}}, std::nullopt},
        LinkCase{"Loop", {{"serial/by-id/probe", "../../a"}, {"a", "b"}, {"b", "a"}}, std::nullopt},
        LinkCase{"SecondLinkLeavesTheRoot",
                 {{"serial/by-id/probe", "../../alias"}, {"alias", "/etc/hostname"}},
                 std::nullopt}),
    CaseName());

TEST(SerialLinks, ListedByNameAndOnlyLinks) {
    SysfsFixture scratch;
    scratch.WriteFile("dev/ttyACM0", "");
    scratch.WriteFile("dev/ttyACM1", "");
    scratch.Link(std::string(kById) + "usb-Quarnel_B-if00", "../../ttyACM1");
    scratch.Link(std::string(kById) + "usb-Quarnel_A-if00", "../../ttyACM0");
    scratch.WriteFile(std::string(kById) + "a-plain-file", "");

    // A trailing separator names the same root.
    const auto links = ReadSerialByIdLinks(scratch.Root() + "/dev/");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].name, "usb-Quarnel_A-if00");
    EXPECT_EQ(links[0].node, "/dev/ttyACM0");
    EXPECT_EQ(links[1].name, "usb-Quarnel_B-if00");
    EXPECT_EQ(links[1].node, "/dev/ttyACM1");
}

TEST(SerialLinks, NoDirectoryNoLinks) {
    SysfsFixture scratch;
    EXPECT_TRUE(ReadSerialByIdLinks(scratch.Root() + "/dev").empty());
    EXPECT_TRUE(ReadSerialByIdLinks("").empty());
}

}  // namespace
}  // namespace tolvane::discovery_test
