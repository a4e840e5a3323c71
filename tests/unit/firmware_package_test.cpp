// The package value: what a front end reads once and every run sends, with what is known of
// it from those bytes alone; and the request that carries it to the worker.
#include "update/firmware_package.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/device/image_format.h"
#include "update/update_request.h"

namespace tolvane {
namespace {

using tools::Bytes;

Bytes Image(size_t regions, uint32_t seed = 1) {
    std::vector<tools::Region> list;
    for (size_t i = 0; i < regions; ++i) {
        list.push_back({0x08000000u + static_cast<uint32_t>(i) * 0x1000u,
                        tools::PatternBytes(300 + i, seed + static_cast<uint32_t>(i)), "r"});
    }
    return tools::BuildImage(list);
}

FirmwarePackage Make(Bytes bytes, const std::string& name = "fw.bin") {
    UpdateResult code = UPDATE_ERR_COMM;
    std::string error;
    auto package = FirmwarePackage::FromBytes(name, std::move(bytes), code, error);
    EXPECT_TRUE(package.has_value()) << error;
    EXPECT_EQ(code, UPDATE_SUCCESS);
    return *package;
}

TEST(FirmwarePackage, HoldsTheBytesAndTheirDigest) {
    const FirmwarePackage package = Make(Bytes{'a', 'b', 'c'});
    EXPECT_EQ(package.SourceName(), "fw.bin");
    EXPECT_EQ(package.Size(), 3u);
    EXPECT_EQ(Bytes(package.Bytes().begin(), package.Bytes().end()), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(package.Sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(package.Signature().has_value());
    // Copies share the same bytes: nothing a copy does can make two runs send different ones.
    // The copy is what is tested here, so the check against needless copies does not apply.
    const FirmwarePackage copy = package;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.Data(), package.Data());
}

TEST(FirmwarePackage, RegionsPerVariantAsTheWorkerWouldCutTheImage) {
    const Bytes six = Image(6, 10);
    const Bytes two = Image(2, 20);
    const Bytes three = Image(3, 30);
    struct Case {
        std::string name;
        Bytes file;
        uint8_t variant;
        std::optional<size_t> regions;
    };
    const Bytes container = tools::BuildContainer({{0x01, six}, {0x02, two}, {VARIANT_ANY, three}});
    Bytes torn = Image(2);
    torn.pop_back();  // the last region no longer fills the image
    Bytes badMagic = Image(1);
    badMagic[0] = 'X';
    const std::vector<Case> cases = {
        {"PlainImage", six, 0x01, 6},
        {"PlainImageAnyDevice", six, VARIANT_ANY, 6},
        {"OwnSectionAndCommon", container, 0x01, 9},
        {"OtherSectionAndCommon", container, 0x02, 5},
        {"CommonOnly", container, 0x07, 3},
        // A device of variant 0xFF is sent the whole file, which is no image.
        {"ContainerWhole", container, VARIANT_ANY, std::nullopt},
        {"RegionCutShort", torn, 0x01, std::nullopt},
        {"NotARegionHeader", badMagic, 0x01, std::nullopt},
        {"Empty", {}, 0x01, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Make(c.file).RegionsFor(c.variant), c.regions);
    }
    const FirmwarePackage package = Make(container);
    EXPECT_TRUE(package.IsContainer());
    EXPECT_EQ(package.Variants(), (std::vector<uint8_t>{0x01, 0x02, VARIANT_ANY}));
    EXPECT_FALSE(Make(six).IsContainer());
    EXPECT_TRUE(Make(six).Variants().empty());
}

// A container whose table and sections run past the file's end sends an empty image.
TEST(FirmwarePackage, ContainerPastTheFilesEndHasNoRegions) {
    Bytes container = tools::BuildContainer({{0x01, Image(1)}});
    container.resize(container.size() - 10);
    // Keep the declared size and header sum true to the shorter file, so the header passes.
    container[8] = static_cast<uint8_t>(container.size());
    container[9] = static_cast<uint8_t>(container.size() >> 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < 14; ++i) sum += container[i];
    container[14] = static_cast<uint8_t>(sum);
    container[15] = static_cast<uint8_t>(sum >> 8);
    const FirmwarePackage package = Make(container);
    ASSERT_TRUE(package.IsContainer());
    EXPECT_EQ(package.RegionsFor(0x01), std::nullopt);
}

TEST(FirmwarePackage, JudgedKeepsTheBytesAndAddsTheVerdict) {
    const FirmwarePackage package = Make(Image(1));
    SignaturePolicy required;
    required.requireSignature = true;
    required.requiredBy = "--require-signature";
    const FirmwarePackage judged = package.Judged(SignatureInput{}, required);
    ASSERT_TRUE(judged.Signature().has_value());
    EXPECT_TRUE(judged.Signature()->Refused());
    EXPECT_EQ(judged.Signature()->refusal, SignatureRefusal::Required);
    EXPECT_EQ(judged.Data(), package.Data());
    EXPECT_EQ(judged.Sha256(), package.Sha256());
    const FirmwarePackage open = package.Judged(SignatureInput{}, SignaturePolicy{});
    EXPECT_EQ(open.Signature()->state, SignatureState::Unsigned);
}

TEST(UpdateRequest, CarriesThePackageFromRequestToTake) {
    UpdateRequest request;
    EXPECT_FALSE(request.IsPending());
    EXPECT_FALSE(request.Take().pending);
    const auto first = std::make_shared<const FirmwarePackage>(Make(Image(1, 1)));
    const auto second = std::make_shared<const FirmwarePackage>(Make(Image(1, 2)));
    bool ranUnderLock = false;
    request.Request(first, [&] { ranUnderLock = true; });
    EXPECT_TRUE(ranUnderLock);
    EXPECT_TRUE(request.IsPending());
    RequestSnapshot taken = request.Take();
    EXPECT_TRUE(taken.pending);
    EXPECT_EQ(taken.package, first);
    // Taking leaves the request as it is; the worker clears it when the run is over.
    EXPECT_TRUE(request.IsPending());
    request.Withdraw();
    EXPECT_FALSE(request.IsPending());
    EXPECT_EQ(request.Take().package, nullptr);  // nothing is handed out for a withdrawn request
    request.Request(second);
    EXPECT_EQ(request.Take().package, second);
    request.Clear();
    EXPECT_FALSE(request.Take().pending);
}

// The host raises and withdraws while the worker takes: every snapshot that is pending
// carries the package of a request, never none.
TEST(UpdateRequest, APendingSnapshotAlwaysHasItsPackage) {
    UpdateRequest request;
    const auto package = std::make_shared<const FirmwarePackage>(Make(Image(1)));
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; i < 20000; ++i) {
            request.Request(package);
            request.Withdraw();
        }
        done = true;
    });
    size_t pendingSeen = 0;
    while (!done) {
        const RequestSnapshot taken = request.Take();
        if (!taken.pending) continue;
        ++pendingSeen;
        ASSERT_EQ(taken.package, package);
    }
    host.join();
    SUCCEED() << pendingSeen << " pending snapshots";
}

}  // namespace
}  // namespace tolvane
