// What the flasher says on standard error beside a failed run's result text.
#include <gtest/gtest.h>

#include "cli/failure_cause.h"
#include "tools/image_format.h"
#include "unit_support.h"
#include "update/update_result.h"

namespace tolvane::cli {
namespace {

TEST(FailureCause, NamesThePortFileOrPlaceAndTheReason) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(600, 1), "r"}});
    const std::string package = dir.WriteFile("pkg.bin", tools::BuildContainer({{0x01, image}, {0x03, image}, {0xFF, image}}));
    const std::string plain = dir.WriteFile("plain.bin", image);
    const std::string help = "use the dialout group";
    ProgressReport midway;
    midway.imageOffset = 768;
    midway.imageSize = 1880;

    struct Case {
        const char* name;
        FailureFacts facts;
        std::string said;  // empty: nothing beside the result text
    };
    const std::vector<Case> cases = {
        {"PortMissing", {UPDATE_ERR_OPEN_PORT, SerialFailure::NoSuchPort, "/dev/ttyACM9: No such file or directory", plain, 0xFF, {}},
         "tolvane-flash: cannot open /dev/ttyACM9: No such file or directory\n"},
        {"PortDenied", {UPDATE_ERR_OPEN_PORT, SerialFailure::PermissionDenied, "/dev/ttyACM0: Permission denied", plain, 0xFF, {}},
         "tolvane-flash: cannot open /dev/ttyACM0: Permission denied\nuse the dialout group\n"},
        {"PortBusy", {UPDATE_ERR_OPEN_PORT, SerialFailure::Busy, "/dev/ttyACM0: busy: another program is using it", plain, 0xFF, {}},
         "tolvane-flash: cannot open /dev/ttyACM0: busy: another program is using it\n"},
        {"NoPortChosen", {UPDATE_ERR_OPEN_PORT, SerialFailure::None, "", plain, 0xFF, {}}, ""},
        {"SilentBeforeTheImage", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, {}},
         "tolvane-flash: the device stopped answering, before any of the image was acknowledged\n"},
        {"SilentMidway", {UPDATE_ERR_TIMEOUT, SerialFailure::None, "", plain, 0x01, midway},
         "tolvane-flash: the device stopped answering, after 768 of 1880 image bytes were acknowledged\n"},
        {"WriteNotTaken", {UPDATE_ERR_COMM, SerialFailure::None, "", plain, 0x01, midway},
         "tolvane-flash: a frame was not taken by the port in time, after 768 of 1880 image bytes were acknowledged\n"},
        {"NoSectionForTheVariant", {UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", package, 0x02, {}},
         "tolvane-flash: " + package + " holds sections for variants 0x01, 0x03, any; the device is variant 0x02\n"},
        {"BrokenPlainImage", {UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", plain, 0x02, {}}, ""},
        {"Success", {UPDATE_SUCCESS, SerialFailure::None, "", plain, 0x01, {}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeFailure(c.facts, help), c.said) << c.name;
}

TEST(FailureCause, ContainerVariantsOnlyForAContainerWhoseHeaderChecksPass) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(300, 2), "r"}});
    tools::Bytes container = tools::BuildContainer({{0x02, image}, {0x02, image}});
    EXPECT_EQ(ContainerVariants(dir.WriteFile("two.bin", container)), "0x02");
    container[14] ^= 1;  // header sum
    EXPECT_EQ(ContainerVariants(dir.WriteFile("sum.bin", container)), "");
    EXPECT_EQ(ContainerVariants(dir.WriteFile("image.bin", image)), "");
    EXPECT_EQ(ContainerVariants(dir.WriteFile("short.bin", {'Q', 'N', 'U'})), "");
    EXPECT_EQ(ContainerVariants(dir.Path("missing.bin")), "");
}

}  // namespace
}  // namespace tolvane::cli
