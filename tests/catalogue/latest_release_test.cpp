// The flasher's side of the catalogue: asking a device its variant (identify only), the
// command line of --latest and releases, and the administrator's catalogue policy.
#include <gtest/gtest.h>

#include "cli/device_identity.h"
#include "cli/flash_arguments.h"
#include "tests/support/fake_line.h"
#include "update/device/device_model.h"
#include "update/catalogue/catalogue_policy.h"
#include "update/signature/trust_store.h"

namespace tolvane {
namespace {

using testing::FakeClock;
using testing::FakeLine;

TEST(DeviceIdentity, AsksTheVariantAndNothingElse) {
    FakeClock clock;
    FakeLine line(clock);
    sim::DeviceModel device(0x07);
    line.AttachDevice(device);
    ASSERT_TRUE(line.Open(3));
    EXPECT_EQ(cli::IdentifyDevice(line, clock), std::optional<uint8_t>(0x07));
    ASSERT_EQ(line.Frames().size(), 1u);
    EXPECT_TRUE(line.Frames()[0].IsControl(0x00));
}

TEST(DeviceIdentity, ASilentDeviceGetsThreeTriesOfASecond) {
    FakeClock clock;
    FakeLine line(clock);
    ASSERT_TRUE(line.Open(3));
    const uint64_t start = clock.now;
    EXPECT_FALSE(cli::IdentifyDevice(line, clock));
    EXPECT_EQ(line.Frames().size(), 3u);
    EXPECT_GE(clock.now - start, 3 * cli::IDENTIFY_WAIT_MS);
    EXPECT_LT(clock.now - start, 3 * cli::IDENTIFY_WAIT_MS + 100);
}

TEST(DeviceIdentity, AReplyOfTheWrongLengthIsNoIdentity) {
    FakeClock clock;
    FakeLine line(clock);
    line.SetScript([](const testing::WrittenFrame&, FakeLine& l) {
        l.ReplyFrame(2, std::vector<uint8_t>(128, 0));  // one byte short
    });
    ASSERT_TRUE(line.Open(3));
    EXPECT_FALSE(cli::IdentifyDevice(line, clock));
}

struct ArgumentCase {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
};

TEST(LatestArguments, GoTogetherOrAreRefused) {
    const ArgumentCase cases[] = {
        {{"--latest", "--catalogue", "https://example.com/c/", "--port", "COM3"}, nullptr},
        {{"--latest", "--port", "COM3", "--pin", "2.4.1", "--allow-older", "--state", "/tmp/s"}, nullptr},
        {{"releases", "--catalogue", "/media/usb"}, nullptr},
        {{"--latest", "--port", "COM3", "fw.bin"}, "--latest chooses the release from the catalogue: no FILE"},
        {{"--latest", "--watch", "--count", "2"}, nullptr},
        {{"--latest", "--list"}, "--latest goes with --port, --serial, --every-port or --watch"},
        {{"--latest", "--port", "COM3", "--sha256", std::string(64, 'a')}, "--sha256 goes with a FILE"},
        {{"--pin", "2.4.1", "--port", "COM3", "fw.bin"}, "--pin and --allow-older go with --latest"},
        {{"--catalogue", "/media/usb", "--port", "COM3"}, "the catalogue's options go with --latest or releases"},
        {{"releases", "--port", "COM3"}, "releases takes the catalogue's options only"},
        {{"--latest", "--port", "COM3", "--network-timeout", "0"}, "--network-timeout"},
    };
    for (const ArgumentCase& c : cases) {
        std::string error;
        const auto parsed = cli::ParseFlashArguments(c.args, error, cli::PortNaming::ComNames);
        if (c.error == nullptr) {
            EXPECT_TRUE(parsed) << c.args[0] << ": " << error;
        } else {
            EXPECT_FALSE(parsed) << c.args[0];
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    std::string error;
    const auto parsed = cli::ParseFlashArguments({"--latest", "--channel", "beta", "--port", "COM3", "--allow-older"},
                                                 error, cli::PortNaming::ComNames);
    ASSERT_TRUE(parsed) << error;
    EXPECT_TRUE(parsed->latest);
    EXPECT_TRUE(parsed->allowOlder);
    EXPECT_EQ(parsed->channel, "beta");
}

TEST(CataloguePolicy, ReadsItsLinesAndIsStrictWithWhatItDoesNotUnderstand) {
    using catalogue::ParseCataloguePolicy;
    const auto policy = ParseCataloguePolicy(
        "# release catalogue\nrequire-signature = yes\ncatalogue = https://updates.example.com/probe/\n"
        "channel = stable\nminimum-version = 2.4.0\nrequire-catalogue = yes\n",
        "/etc/tolvane/policy");
    EXPECT_EQ(policy.location, "https://updates.example.com/probe/");
    EXPECT_EQ(policy.channel, "stable");
    EXPECT_EQ(policy.minimumVersion, "2.4.0");
    EXPECT_TRUE(policy.requireCatalogue);
    EXPECT_TRUE(policy.warning.empty()) << policy.warning;

    EXPECT_FALSE(ParseCataloguePolicy("require-catalogue = no\n", "p").requireCatalogue);
    const auto unsure = ParseCataloguePolicy("require-catalogue = maybe\n", "p");
    EXPECT_TRUE(unsure.requireCatalogue);
    EXPECT_EQ(unsure.warning, "p: line 1 is not yes or no; a catalogue is required");
    const auto badVersion = ParseCataloguePolicy("\nminimum-version = two\n", "p");
    EXPECT_EQ(badVersion.minimumVersion, "two");  // kept: it then refuses every release
    EXPECT_EQ(badVersion.warning, "p: line 2 is not a version; no release is taken from the catalogue");
}

TEST(CataloguePolicy, TheSignaturePolicyPassesOverTheCataloguesLines) {
    const AdminPolicy policy = ParseAdminPolicy(
        "catalogue = https://updates.example.com/\nchannel = stable\nminimum-version = 2.4\nrequire-catalogue = yes\n",
        "/etc/tolvane/policy");
    EXPECT_FALSE(policy.requireSignature);
    EXPECT_TRUE(policy.warning.empty()) << policy.warning;
    EXPECT_TRUE(ParseAdminPolicy("catalogues = x\n", "p").requireSignature);
}

}  // namespace
}  // namespace tolvane
