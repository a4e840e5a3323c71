// The catalogue's formats: text codes, times, versions, listed paths, envelopes, state, and the
// choice of a release.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/catalogue/catalogue_fixture.h"
#include "update/catalogue/catalogue_source.h"
#include "update/catalogue/catalogue_state.h"
#include "update/catalogue/release_choice.h"
#include "update/catalogue/state_files.h"
#include "update/catalogue/utc_time.h"

namespace tolvane::catalogue::test {
namespace {

TEST(CatalogueText, Base64IsStrict) {
    for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const std::string coded = Base64Text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        const auto back = ParseBase64(coded);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(std::string(back->begin(), back->end()), text);
    }
    EXPECT_EQ(Base64Text(reinterpret_cast<const uint8_t*>("foobar"), 6), "Zm9vYmFy");
    for (const char* bad : {"Zm9", "Zm9v YmFy", "Zm=v", "Zh==", "Zm9vYmF=x===", "Zm9vYmE\n"}) {
        EXPECT_FALSE(ParseBase64(bad)) << bad;
    }
    EXPECT_FALSE(ParseHex("0A"));
    EXPECT_FALSE(ParseHex("0a1"));
}

TEST(CatalogueText, UtcTimesHaveOneSpelling) {
    EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(ParseUtcTime("2027-01-15T08:00:00Z"), kNow);
    EXPECT_EQ(FormatUtcTime(kNow), "2027-01-15T08:00:00Z");
    EXPECT_EQ(ParseUtcTime("2028-02-29T23:59:59Z"), ParseUtcTime("2028-03-01T00:00:00Z").value() - 1);
    for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-15T24:00:00Z", "2027-01-15 08:00:00Z",
                            "2027-01-15T08:00:00+01:00", "2027-1-15T08:00:00Z", "1969-12-31T23:59:59Z"}) {
        EXPECT_FALSE(ParseUtcTime(bad)) << bad;
    }
    EXPECT_TRUE(IsCalendarDate("2027-01-04"));
    EXPECT_FALSE(IsCalendarDate("2027-13-04"));
}

TEST(CatalogueText, FirmwareVersionsCompareNumberByNumber) {
    const auto v = [](const char* text) { return *ParseFirmwareVersion(text); };
    EXPECT_GT(CompareFirmwareVersions(v("2.10"), v("2.9")), 0);
    EXPECT_EQ(CompareFirmwareVersions(v("2.4"), v("2.4.0")), 0);
    EXPECT_LT(CompareFirmwareVersions(v("1.99.99"), v("2")), 0);
    for (const char* bad : {"", ".1", "1.", "1..2", "v1", "1.2-rc1", "1234567890", "1.2.3.4.5.6.7.8.9"}) {
        EXPECT_FALSE(ParseFirmwareVersion(bad)) << bad;
    }
}

TEST(CatalogueText, ListedPathsStayInTheFolder) {
    for (const char* good : {"fw.bin", "releases/2.4.1/probe-2.4.1.bin.sig", "a+b_c-d.bin"}) {
        EXPECT_TRUE(IsSafeListedPath(good)) << good;
    }
    for (const char* bad :
         {"", "../fw.bin", "a/../../fw.bin", "/etc/passwd", "https://evil.example/fw.bin", "C:fw.bin", "..\\fw.bin",
          "a\\b.bin", "a//b.bin", "a/./b.bin", "a/", ".hidden", "fw.bin?x=1", "fw%2e%2e.bin", "fw bin"}) {
        EXPECT_FALSE(IsSafeListedPath(bad)) << bad;
    }
}

TEST(CatalogueTransport, HttpsEverywherePlainHttpOnlyHereRedirectsOnlyToTheSameHost) {
    struct UrlCase {
        const char* url;
        bool allowed;
    };
    for (const UrlCase& c :
         {UrlCase{"https://updates.example.com/probe/", true}, UrlCase{"HTTPS://Updates.Example.com/", true},
          UrlCase{"http://127.0.0.1:8080/", true}, UrlCase{"http://localhost/c/", true},
          UrlCase{"http://[::1]:99/", true}, UrlCase{"http://updates.example.com/", false},
          UrlCase{"http://127.0.0.1.evil.example/", false}, UrlCase{"ftp://updates.example.com/", false},
          UrlCase{"file:///etc/", false}, UrlCase{"https://user:secret@updates.example.com/", false},
          UrlCase{"https:///nohost", false}}) {
        std::string error;
        EXPECT_EQ(IsAllowedUrl(c.url, error), c.allowed) << c.url << ": " << error;
    }
    EXPECT_EQ(UrlHost("https://Updates.Example.com:8443/a?b"), "updates.example.com");
    EXPECT_EQ(UrlHost("http://[::1]:99/"), "::1");
    std::string error;
    EXPECT_TRUE(IsAllowedRedirect("https://a.example/c/x", "https://a.example/mirror/x", error));
    EXPECT_FALSE(IsAllowedRedirect("https://a.example/c/x", "https://b.example/x", error));
    EXPECT_NE(error.find("redirected to another host, b.example"), std::string::npos) << error;
    EXPECT_FALSE(IsAllowedRedirect("https://a.example/c/x", "http://a.example/x", error));
    EXPECT_NE(error.find("which is not https"), std::string::npos) << error;
    EXPECT_TRUE(IsAllowedRedirect("http://127.0.0.1:80/x", "http://127.0.0.1:80/y", error));
    EXPECT_FALSE(IsAllowedRedirect("https://127.0.0.1/x", "http://127.0.0.1/y", error));
}

TEST(CatalogueEnvelope, PaeAndSignaturesCoverTypeAndPayload) {
    EXPECT_EQ(PreAuthEncoding("http://example.com/HelloWorld", "hello world"),
              "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
    CatalogueFolder folder;
    const RootMetadata root = folder.Root(1, {0}, 1, {1}, 1);
    Envelope envelope{std::string(CATALOGUE_PAYLOAD_TYPE), "{}", {}};
    ASSERT_TRUE(SignEnvelope(envelope, folder.Key(1)));
    std::string error;
    auto parsed = ParseEnvelope(FormatEnvelope(envelope), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(GoodSignatures(*parsed, root, root.catalogue), 1u);
    parsed->payloadType = std::string(ROOT_PAYLOAD_TYPE);  // the same bytes read as another type
    EXPECT_EQ(GoodSignatures(*parsed, root, root.catalogue), 0u);
    parsed->payloadType = std::string(CATALOGUE_PAYLOAD_TYPE);
    parsed->payload = "{} ";
    EXPECT_EQ(GoodSignatures(*parsed, root, root.catalogue), 0u);
}

TEST(CatalogueRoot, KeyIdsAreTheWholeDigestOfThePoint) {
    CatalogueFolder folder;
    RootMetadata root = folder.Root(1, {0}, 1, {1}, 1);
    std::string error;
    ASSERT_TRUE(ParseRoot(FormatRoot(root), error)) << error;
    EXPECT_EQ(folder.Id(0).size(), 64u);
    auto swapped = root;
    std::swap(swapped.keys[folder.Id(0)].point, swapped.keys[folder.Id(1)].point);
    EXPECT_FALSE(ParseRoot(FormatRoot(swapped), error));
    EXPECT_NE(error.find("has another id"), std::string::npos) << error;
    auto tooHigh = root;
    tooHigh.catalogue.threshold = 2;
    EXPECT_FALSE(ParseRoot(FormatRoot(tooHigh), error));
    EXPECT_NE(error.find("threshold of 2 for 1 keys"), std::string::npos) << error;
}

struct ChoiceCase {
    const char* name;
    uint8_t variant;
    ChoiceRules rules;
    std::map<uint8_t, std::string> installed;
    const char* chosen;   // nullptr: refused
    const char* refusal;  // part of it
};

class ReleaseChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ReleaseChoice, NewestOnTheChannelForTheVariant) {
    const ChoiceCase& c = GetParam();
    CatalogueFolder folder;
    CataloguePayload catalogue;
    catalogue.releases = {folder.AddRelease("2.4.1", {1, 2}), folder.AddRelease("2.10.0", {1}),
                          folder.AddRelease("2.9.0", {1, 2}), folder.AddRelease("3.0.0", {1, 2}, "beta"),
                          folder.AddRelease("1.0.0", {0xFF})};
    CatalogueState state;
    state.installed = c.installed;
    const Choice choice = ChooseRelease(catalogue, c.variant, state, c.rules);
    if (c.chosen != nullptr) {
        ASSERT_NE(choice.release, nullptr) << choice.refusal;
        EXPECT_EQ(choice.release->version, c.chosen);
    } else {
        EXPECT_EQ(choice.release, nullptr);
        EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
    }
}

ChoiceRules Rules(std::string channel = "stable", std::string pin = "", bool allowOlder = false,
                  std::string minimum = "") {
    return ChoiceRules{std::move(channel), std::move(pin), std::move(minimum), "/etc/tolvane/policy", allowOlder};
}

const ChoiceCase kChoices[] = {
    {"newest_for_variant_1", 1, Rules(), {}, "2.10.0", nullptr},
    {"newest_for_variant_2", 2, Rules(), {}, "2.9.0", nullptr},
    {"any_variant_section", 7, Rules(), {}, "1.0.0", nullptr},
    {"channel", 2, Rules("beta"), {}, "3.0.0", nullptr},
    {"wrong_software",
     7,
     Rules("beta"),
     {},
     nullptr,
     "lists no release on the channel \"beta\" for this device (variant 0x07)"},
    {"pin", 2, Rules("stable", "2.4.1"), {}, "2.4.1", nullptr},
    {"pin_missing", 2, Rules("stable", "2.5"), {}, nullptr, "lists no release 2.5"},
    {"pin_below_installed",
     2,
     Rules("stable", "2.4.1"),
     {{2, "2.9.0"}},
     nullptr,
     "is older than 2.9.0, which this computer has already installed from the catalogue: someone may be rolling"},
    {"allow_older", 2, Rules("stable", "2.4.1", true), {{2, "2.9.0"}}, "2.4.1", nullptr},
    {"installed_other_variant", 2, Rules("stable", "2.4.1"), {{1, "2.10.0"}}, "2.4.1", nullptr},
    {"minimum_version",
     2,
     Rules("stable", "2.4.1", true, "2.5"),
     {},
     nullptr,
     "older than 2.5, the oldest the administrator allows (minimum-version in /etc/tolvane/policy)"},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, ReleaseChoice, ::testing::ValuesIn(kChoices),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CatalogueState, RoundTripsAndKeepsTheNewest) {
    CatalogueState state;
    state.rootVersion = 2;
    state.catalogueVersion = 14;
    RecordInstalled(state, 1, "2.4.1");
    RecordInstalled(state, 1, "2.3");
    RecordInstalled(state, 2, "2.10");
    std::string error;
    const auto back = ParseState(FormatState(state), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->rootVersion, 2u);
    EXPECT_EQ(back->catalogueVersion, 14u);
    EXPECT_EQ(back->installed, (std::map<uint8_t, std::string>{{1, "2.4.1"}, {2, "2.10"}}));
    EXPECT_FALSE(ParseState(R"({"installed":{"300":"1"}})", error));
    EXPECT_FALSE(ParseState(R"({"root-version":-1})", error));
}

TEST(CatalogueState, WrittenWholeAndReadBackOnEverySystem) {
    CatalogueFolder folder;
    const std::string state = (std::filesystem::path(folder.Path()) / "state" / "station").string();
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(state, "state.json", "one", error)) << error;
    ASSERT_TRUE(WriteFileAtomically(state, "state.json", "two", error)) << error;
    EXPECT_EQ(ReadOwnFile(state, "state.json", 100, error), std::optional<std::string>("two"));
    EXPECT_FALSE(ReadOwnFile(state, "state.json", 2, error));
    EXPECT_NE(error.find("larger than 2 bytes"), std::string::npos) << error;
    EXPECT_FALSE(ReadOwnFile(state, "missing.json", 100, error));
    EXPECT_TRUE(error.empty()) << error;
    // No temporary file is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(state)) ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tolvane::catalogue::test
