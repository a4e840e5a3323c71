// What the flasher says on standard error beside a failed run's result text.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/failure_cause.h"
#include "update/device/image_format.h"
#include "unit_support.h"
#include "update/firmware_package.h"
#include "update/update_result.h"

namespace tolvane::cli {
namespace {

FailureFacts Facts(int32_t code, SerialFailure portFailure, std::string portError, std::string firmware,
                   uint8_t variant, ProgressReport progress = {}, SentRequest request = {},
                   RunFault fault = RunFault::None) {
    FailureFacts facts;
    facts.outcome.code = code;
    facts.outcome.fault = code == UPDATE_ERR_OPEN_PORT ? RunFault::PortNotOpened : fault;
    facts.outcome.lastRequest = request;
    facts.outcome.open = {portFailure, std::move(portError)};
    facts.outcome.deviceVariant = variant;
    // The package as the flasher read it, when the file is there: the cause speaks of those bytes.
    FirmwarePackageRead read = ReadFirmwarePackageBytes(firmware);
    if (read.package) facts.package = std::make_shared<const FirmwarePackage>(std::move(*read.package));
    facts.firmwarePath = std::move(firmware);
    facts.progress = progress;
    return facts;
}

FirmwarePackage PackageOf(const tools::Bytes& bytes, std::string name = "fw.bin") {
    UpdateResult code = UPDATE_SUCCESS;
    std::string error;
    return *FirmwarePackage::FromBytes(std::move(name), bytes, code, error);
}

TEST(FailureCause, NamesThePortFileOrPlaceAndTheReason) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(600, 1), "r"}});
    const std::string package =
        dir.WriteFile("pkg.bin", tools::BuildContainer({{0x01, image}, {0x03, image}, {0xFF, image}}));
    const std::string plain = dir.WriteFile("plain.bin", image);
    const std::string noAny = dir.WriteFile("no-any.bin", tools::BuildContainer({{0x01, image}, {0x03, image}}));
    const std::string help = "use the dialout group";
    ProgressReport midway;
    midway.imageOffset = 768;
    midway.imageSize = 1880;
    const SentRequest dataFrame{RequestStage::RegionData, 0x08000300, 512};
    const auto none = SerialFailure::None;

    struct Case {
        const char* name;
        FailureFacts facts;
        std::string said;  // empty: nothing beside the result text
    };
    const std::vector<Case> cases = {
        {"PortMissing",
         Facts(UPDATE_ERR_OPEN_PORT, SerialFailure::NoSuchPort, "/dev/ttyACM9: No such file or directory", plain, 0xFF),
         "tolvane-flash: cannot open /dev/ttyACM9: No such file or directory\n"},
        {"PortDenied",
         Facts(UPDATE_ERR_OPEN_PORT, SerialFailure::PermissionDenied, "/dev/ttyACM0: Permission denied", plain, 0xFF),
         "tolvane-flash: cannot open /dev/ttyACM0: Permission denied\nuse the dialout group\n"},
        {"PortBusy",
         Facts(UPDATE_ERR_OPEN_PORT, SerialFailure::Busy, "/dev/ttyACM0: busy: another program is using it", plain,
               0xFF),
         "tolvane-flash: cannot open /dev/ttyACM0: busy: another program is using it\n"},
        {"NoPortChosen", Facts(UPDATE_ERR_OPEN_PORT, none, "", plain, 0xFF), ""},
        {"SilentBeforeTheImage", Facts(UPDATE_ERR_TIMEOUT, none, "", plain, 0x01),
         "tolvane-flash: the device stopped answering, before any of the image was acknowledged\n"},
        {"SilentMidway", Facts(UPDATE_ERR_TIMEOUT, none, "", plain, 0x01, midway),
         "tolvane-flash: the device stopped answering, after 768 of 1880 image bytes were acknowledged\n"},
        {"WriteNotTaken", Facts(UPDATE_ERR_COMM, none, "", plain, 0x01, midway),
         "tolvane-flash: a frame was not taken by the port in time, after 768 of 1880 image bytes were acknowledged\n"},
        {"SilentAtAData", Facts(UPDATE_ERR_TIMEOUT, none, "", plain, 0x01, midway, dataFrame),
         "tolvane-flash: the device stopped answering the data frame for 0x08000300 (512 bytes), after 768 of 1880 "
         "image "
         "bytes were acknowledged\n"},
        {"SilentAtVerify", Facts(UPDATE_ERR_TIMEOUT, none, "", plain, 0x01, midway, {RequestStage::Verify}),
         "tolvane-flash: the device stopped answering the verify request, after 768 of 1880 image bytes were "
         "acknowledged\n"},
        {"HeaderNotTaken", Facts(UPDATE_ERR_COMM, none, "", plain, 0x01, midway, {RequestStage::RegionHeader}),
         "tolvane-flash: the port did not take a region header in time, after 768 of 1880 image bytes were "
         "acknowledged\n"},
        {"NoSectionForTheVariant",
         Facts(UPDATE_ERR_BROKEN_PACKAGE, none, "", noAny, 0x02, {}, {}, RunFault::ImageTooSmall),
         "tolvane-flash: " + noAny + " holds sections for variants 0x01, 0x03; the device is variant 0x02\n"},
        // A section for any variant is the device's too: what is wrong is its size, not its variant.
        {"SectionForAnyVariantTooSmall",
         Facts(UPDATE_ERR_BROKEN_PACKAGE, none, "", package, 0x02, {}, {}, RunFault::ImageTooSmall),
         "tolvane-flash: the sections of " + package +
             " run past the end of the file; check the package with "
             "tolvane-mkimage info\n"},
        // Nothing recorded, nothing said: no cause is guessed from the package.
        {"BrokenPlainImage", Facts(UPDATE_ERR_BROKEN_PACKAGE, none, "", plain, 0x02), ""},
        {"BrokenContainerNothingRecorded", Facts(UPDATE_ERR_BROKEN_PACKAGE, none, "", package, 0x02), ""},
        {"Success", Facts(UPDATE_SUCCESS, none, "", plain, 0x01), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeFailure(c.facts, help), c.said) << c.name;

    // A package refused for its signature says why, whatever its sections.
    FailureFacts refused = Facts(UPDATE_ERR_BROKEN_PACKAGE, none, "", noAny, 0x02, {}, {}, RunFault::SignatureRefused);
    refused.signature = SignatureVerdict{SignatureState::Refused, SignatureRefusal::UnknownKey,
                                         "fw.bin.sig is signed by key 00ff, which is not among the trusted keys"};
    EXPECT_EQ(DescribeFailure(refused, help),
              "tolvane-flash: fw.bin.sig is signed by key 00ff, which is not among the trusted keys\n");
    // A run that ended on the sections says so, not what the signature was.
    refused.outcome.fault = RunFault::ImageTooSmall;
    EXPECT_EQ(DescribeFailure(refused, help),
              "tolvane-flash: " + noAny + " holds sections for variants 0x01, 0x03; the device is variant 0x02\n");
}

// What the port said of its failure comes first, with the request the run was on.
TEST(FailureCause, APortThatFailedSaysSoWithTheRequest) {
    ProgressReport midway;
    midway.imageOffset = 3072;
    midway.imageSize = 5376;
    const SentRequest dataFrame{RequestStage::RegionData, 0x08000A00, 512};
    const LineError gone{LineFault::Gone, "/dev/ttyACM0: Input/output error"};
    const LineError refused{LineFault::Refused, "COM7: The parameter is incorrect."};
    const LineError failed{LineFault::IoError, "/dev/ttyUSB0: Protocol error"};
    struct Case {
        const char* name;
        int32_t code;
        LineError line;
        SentRequest request;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"UnpluggedWhileWaiting", UPDATE_ERR_TIMEOUT, gone, dataFrame,
         "the port went away (device unplugged?) while waiting for the reply to the data frame for 0x08000A00 (512 "
         "bytes), after 3072 of 5376 image bytes were acknowledged"},
        {"UnpluggedWhileSending",
         UPDATE_ERR_COMM,
         gone,
         {RequestStage::End},
         "the port went away (device unplugged?) while sending the end request, after 3072 of 5376 image bytes were "
         "acknowledged"},
        {"DriverRefused",
         UPDATE_ERR_COMM,
         refused,
         {RequestStage::RegionHeader},
         "the driver refused to read or write the port (COM7: The parameter is incorrect.) while sending a region "
         "header, "
         "after 3072 of 5376 image bytes were acknowledged"},
        {"OtherFailure",
         UPDATE_ERR_TIMEOUT,
         failed,
         {RequestStage::Verify},
         "the port failed (/dev/ttyUSB0: Protocol error) while waiting for the reply to the verify request, after 3072 "
         "of "
         "5376 image bytes were acknowledged"},
        // A failure of the line says nothing of a result that is not about the line.
        {"NotAboutTheLine", UPDATE_ERR_INVALID_RESPONSE, gone, dataFrame, ""},
    };
    for (const Case& c : cases) {
        FailureFacts facts = Facts(c.code, SerialFailure::None, "", "fw.bin", 0x01, midway, c.request);
        facts.outcome.line = c.line;
        EXPECT_EQ(FailureCause(facts), c.said) << c.name;
    }
}

// Retries spent on the pauses between regions are no silent device: the cause says how many
// regions the image has where the package can be read, and what the pauses and resends took.
TEST(FailureCause, RetriesSpentInAPauseNameTheRegions) {
    unit::ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    auto regions = [](int count) {
        std::vector<tools::Region> list;
        for (int i = 0; i < count; ++i) {
            list.push_back({0x08000000u + 0x1000u * static_cast<uint32_t>(i), tools::PatternBytes(300, i), "r"});
        }
        return tools::BuildImage(list);
    };
    const std::string seven = dir.WriteFile("seven.bin", regions(7));
    const std::string five = dir.WriteFile("five.bin", regions(5));
    // A package whose section for variant 2 holds six regions, and variant 1's two.
    const std::string package =
        dir.WriteFile("pkg.bin", tools::BuildContainer({{0x01, regions(2)}, {0x02, regions(6)}}));
    const std::string notRegions = dir.WriteFile("raw.bin", tools::PatternBytes(4000, 9));
    const PauseBudgetSpent clean{5, 9, 0};
    const PauseBudgetSpent oneResend{5, 8, 1};
    const PauseBudgetSpent twoResends{4, 7, 2};
    struct Case {
        const char* name;
        std::string file;
        uint8_t variant;
        PauseBudgetSpent spent;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"SevenRegions", seven, 0x01, clean, "the image has 7 regions; one update can send at most five"},
        {"SixInTheVariantsSection", package, 0x02, clean, "the image has 6 regions; one update can send at most five"},
        {"CountUnknown", notRegions, 0x01, clean,
         "the image has more than five regions; one update can send at most five"},
        {"MissingFile", dir.Path("gone.bin"), 0x01, clean,
         "the image has more than five regions; one update can send at most five"},
        {"FiveAndAResend", five, 0x01, oneResend,
         "the device answered every request, but the pauses of 5 regions and 1 frame sent again used up the "
         "9 retries of one update; five regions leave no room for a resend"},
        {"FourSeenAndTwoResends", notRegions, 0x01, twoResends,
         "the device answered every request, but the pauses of 4 regions and 2 frames sent again used up the "
         "9 retries of one update"},
        // Too many regions is the cause even when a resend spent the budget sooner.
        {"SevenAndAResend", seven, 0x01, PauseBudgetSpent{4, 7, 2},
         "the image has 7 regions; one update can send at most five"},
    };
    for (const Case& c : cases) {
        FailureFacts facts =
            Facts(UPDATE_ERR_TIMEOUT, SerialFailure::None, "", c.file, c.variant, {}, {RequestStage::RegionData});
        facts.outcome.pauseBudget = c.spent;
        EXPECT_EQ(DescribeFailure(facts, ""), "tolvane-flash: " + c.said + "\n") << c.name;
    }
}

// Every front end holds the package it read; the facts come from that value, not the file.
TEST(FailureCause, PackageFactsFromThePackageValue) {
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(600, 1), "r"}});
    const tools::Bytes package = tools::BuildContainer({{0x01, image}, {0x03, image}});
    RunFacts facts;
    facts.outcome.code = UPDATE_ERR_BROKEN_PACKAGE;
    facts.outcome.fault = RunFault::ImageTooSmall;
    facts.outcome.deviceVariant = 0x02;
    facts.package = PackageFactsOf(PackageOf(package), 0x02);
    EXPECT_EQ(ExplainRun(facts), "fw.bin holds sections for variants 0x01, 0x03; the device is variant 0x02");
    EXPECT_EQ(PackageFactsOf(PackageOf(package), 0x01).regions, 1u);
    EXPECT_EQ(PackageFactsOf(PackageOf(package), 0x02).regions, std::nullopt);
    EXPECT_EQ(PackageFactsOf(PackageOf(image), 0x01).regions, 1u);
    EXPECT_EQ(PackageFactsOf(PackageOf(image, "other.bin"), 0x01).name, "other.bin");
    // A file of another size than its header declares is an image to the worker: no variants.
    tools::Bytes longer = package;
    longer.push_back(0);
    EXPECT_TRUE(PackageFactsOf(PackageOf(longer), 0x02).variants.empty());
}

// A six-region image is refused before begin; the cause names the package, the count and the
// flasher's way to send it anyway.
TEST(FailureCause, RegionsRefusedBeforeBeginSayWhy) {
    FailureFacts facts =
        Facts(UPDATE_ERR_BROKEN_PACKAGE, SerialFailure::None, "", "fw.bin", 0x01, {}, {}, RunFault::RegionsRefused);
    facts.outcome.regionsRefused = 6;
    EXPECT_EQ(DescribeFailure(facts, ""),
              "tolvane-flash: fw.bin was not sent: the image has 6 regions; one update can send at most five "
              "(tolvane-flash --allow-more-regions sends it anyway)\n");
}

TEST(FailureCause, ContainerVariantsOnlyForAContainerWhoseHeaderChecksPass) {
    const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(300, 2), "r"}});
    tools::Bytes container = tools::BuildContainer({{0x02, image}, {0x02, image}});
    auto variants = [&](const tools::Bytes& bytes) {
        return VariantNames(PackageFactsOf(PackageOf(bytes), 0x01).variants);
    };
    EXPECT_EQ(variants(container), "0x02");
    container[14] ^= 1;  // header sum
    EXPECT_EQ(variants(container), "");
    EXPECT_EQ(variants(image), "");
    EXPECT_EQ(variants({'Q', 'N', 'U'}), "");
}

TEST(FailureCause, EachLineOfACauseNamesItsPort) {
    EXPECT_EQ(PrefixLines("first\nsecond\n", "/dev/ttyACM1"), "/dev/ttyACM1: first\n/dev/ttyACM1: second\n");
    EXPECT_EQ(PrefixLines("no newline", "COM7"), "COM7: no newline");
    EXPECT_EQ(PrefixLines("", "COM7"), "");
}

}  // namespace
}  // namespace tolvane::cli
