// The client's order of checks against catalogue folders made by the test: each attack a
// catalogue or a mirror can try is refused with words that name it, and good catalogues pass.
#include <gtest/gtest.h>

#include <functional>

#include "tests/catalogue/catalogue_fixture.h"
#include "update/catalogue/catalogue_client.h"

namespace tolvane::catalogue::test {
namespace {

// Keys: 0 and 1 root, 2 and 3 catalogue, 4 and 5 a new root, 6 the attacker's.
struct Scenario {
    const char* name;
    std::function<void(CatalogueFolder&, CatalogueState&)> make;
    const char* refusal;  // nullptr: accepted
    uint64_t rootVersion = 1;
    uint64_t catalogueVersion = 5;
};

CataloguePayload Payload(CatalogueFolder& folder, uint64_t version, int64_t expires = kNow + 86400) {
    CataloguePayload catalogue;
    catalogue.version = version;
    catalogue.expires = expires;
    catalogue.releases.push_back(folder.AddRelease("2.4.1", {1, 2}));
    return catalogue;
}

RootMetadata FirstRoot(CatalogueFolder& folder) { return folder.Root(1, {0, 1}, 2, {2, 3}, 2); }

const Scenario kScenarios[] = {
    {"good",
     [](CatalogueFolder& f, CatalogueState&) {
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     nullptr},
    {"root_rotation",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("2.root.json", f.SignedRoot(f.Root(2, {4, 5}, 2, {2, 3}, 2), {0, 1, 4, 5}));
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     nullptr, 2},
    {"root_rotation_new_catalogue_keys_restart_count",
     [](CatalogueFolder& f, CatalogueState& s) {
         s.catalogueVersion = 40;
         f.Write("2.root.json", f.SignedRoot(f.Root(2, {0, 1}, 2, {4, 5}, 1), {0, 1}));
         f.WriteCatalogue(Payload(f, 1), {4});
     },
     nullptr, 2, 1},
    {"rollback",
     [](CatalogueFolder& f, CatalogueState& s) {
         s.catalogueVersion = 14;
         f.WriteCatalogue(Payload(f, 12), {2, 3});
     },
     "is older (version 12) than the one this computer already has (version 14): someone may be holding back "
     "updates"},
    {"indefinite_freeze",
     [](CatalogueFolder& f, CatalogueState&) {
         f.WriteCatalogue(Payload(f, 5, kNow - 1), {2, 3});
     },
     "expired on 2027-01-15T07:59:59Z: someone may be serving an old copy to hold back updates (a freeze)"},
    {"root_expired",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("2.root.json", f.SignedRoot(f.Root(2, {0, 1}, 2, {2, 3}, 2, kNow - 10), {0, 1}));
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     "the catalogue's root"},
    {"key_compromise_below_threshold",
     [](CatalogueFolder& f, CatalogueState&) { f.WriteCatalogue(Payload(f, 5), {2}); },
     "is not signed by enough of the maker's catalogue keys (1 good signature of the 2 needed)"},
    {"same_key_twice_counts_once",
     [](CatalogueFolder& f, CatalogueState&) {
         Envelope envelope{std::string(CATALOGUE_PAYLOAD_TYPE), FormatCatalogue(Payload(f, 5)), {}};
         SignEnvelope(envelope, f.Key(2));
         envelope.signatures.push_back(envelope.signatures[0]);
         f.Write("catalogue.json", FormatEnvelope(envelope));
     },
     "(1 good signature of the 2 needed)"},
    {"arbitrary_catalogue_by_attacker",
     [](CatalogueFolder& f, CatalogueState&) { f.WriteCatalogue(Payload(f, 5), {6}); },
     "(0 good signatures of the 2 needed)"},
    {"root_keys_sign_no_catalogue",
     [](CatalogueFolder& f, CatalogueState&) {
         f.WriteCatalogue(Payload(f, 5), {0, 1});
     },
     "(0 good signatures of the 2 needed)"},
    {"root_as_catalogue",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("catalogue.json", f.SignedRoot(FirstRoot(f), {0, 1}));
     },
     "is not a catalogue"},
    {"root_rotated_without_old_threshold",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("2.root.json", f.SignedRoot(f.Root(2, {6}, 1, {6}, 1), {0, 6}));
         f.WriteCatalogue(Payload(f, 5), {6});
     },
     "is not signed by the keys this computer trusts for the catalogue's root (1 good signature of the 2 needed)"},
    {"root_rotated_without_own_signatures",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("2.root.json", f.SignedRoot(f.Root(2, {4, 5}, 2, {2, 3}, 2), {0, 1, 4}));
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     "is not signed by its own new root keys (1 good signature of the 2 needed): the root was rotated the wrong way"},
    {"root_version_skipped",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("2.root.json", f.SignedRoot(f.Root(3, {0, 1}, 2, {2, 3}, 2), {0, 1}));
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     "says it is version 3: a root must come one version after the other"},
    {"root_held_back",
     [](CatalogueFolder& f, CatalogueState& s) {
         s.rootVersion = 2;
         f.WriteCatalogue(Payload(f, 5), {2, 3});
     },
     "offers root version 1, older than the one this computer already has (version 2): someone may be holding back "
     "a change of keys"},
    {"endless_catalogue",
     [](CatalogueFolder& f, CatalogueState&) {
         f.Write("catalogue.json", std::string(CATALOGUE_FILE_LIMIT + 10, ' '));
     },
     "sent more than 1048576 bytes, more than it may hold: endless data, the transfer was cut"},
    {"no_catalogue", [](CatalogueFolder&, CatalogueState&) {}, "the catalogue has no "},
    {"deeply_nested_catalogue",
     [](CatalogueFolder& f, CatalogueState&) { f.Write("catalogue.json", std::string(CATALOGUE_FILE_LIMIT, '[')); },
     "is not a catalogue: it is not a JSON object"},
    {"control_codes_in_a_listed_path",
     [](CatalogueFolder& f, CatalogueState&) {
         CataloguePayload catalogue = Payload(f, 5);
         catalogue.releases[0].package.path = "fw\x1b[2J.bin";
         f.WriteCatalogue(catalogue, {2, 3});
     },
     "its package path \"fw\\x1b[2J.bin\" leaves the catalogue's folder"},
    {"path_traversal",
     [](CatalogueFolder& f, CatalogueState&) {
         CataloguePayload catalogue = Payload(f, 5);
         catalogue.releases[0].package.path = "../../etc/passwd";
         f.WriteCatalogue(catalogue, {2, 3});
     },
     "release 1 (2.4.1): its package path \"../../etc/passwd\" leaves the catalogue's folder"},
};

class ClientScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ClientScenario, RefusedOrAcceptedAsItShouldBe) {
    const Scenario& scenario = GetParam();
    CatalogueFolder folder;
    const RootMetadata first = FirstRoot(folder);
    const std::string installed = folder.SignedRoot(first, {0, 1});
    std::string error;
    const auto trusted = ReadTrustedRoot(installed, "root.json", error);
    ASSERT_TRUE(trusted) << error;
    CatalogueState state;
    scenario.make(folder, state);
    const auto source = OpenFolderSource(folder.Path());
    const Refresh refresh = RefreshCatalogue(*source, *trusted, state, kNow);
    if (scenario.refusal == nullptr) {
        ASSERT_TRUE(refresh.trusted) << refresh.refusal;
        EXPECT_EQ(refresh.state.rootVersion, scenario.rootVersion);
        EXPECT_EQ(refresh.state.catalogueVersion, scenario.catalogueVersion);
        EXPECT_EQ(refresh.trusted->catalogue.releases.size(), 1u);
    } else {
        EXPECT_FALSE(refresh.trusted);
        EXPECT_NE(refresh.refusal.find(scenario.refusal), std::string::npos) << refresh.refusal;
        EXPECT_EQ(refresh.state.catalogueVersion, state.catalogueVersion) << "a refusal remembers nothing new";
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ClientScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CatalogueClient, InstalledRootMustBeSignedByItself) {
    CatalogueFolder folder;
    std::string error;
    EXPECT_FALSE(ReadTrustedRoot(folder.SignedRoot(FirstRoot(folder), {0}), "/usr/share/tolvane/root.json", error));
    EXPECT_EQ(error,
              "the installed catalogue root /usr/share/tolvane/root.json cannot be used: it is not signed by "
              "its own root keys");
}

TEST(CatalogueClient, ListedFilesAreCutAtTheirLengthAndChecked) {
    CatalogueFolder folder;
    const ListedFile listed = folder.Listed("fw.bin", "the released package");
    const auto source = OpenFolderSource(folder.Path());
    std::string refusal;
    EXPECT_EQ(FetchListedFile(*source, listed, {}, refusal), std::optional<std::string>("the released package"));

    struct Case {
        std::string served;
        const char* refusal;
    };
    for (const Case& c : {Case{"the released package and more",
                               "is larger than the 20 bytes the catalogue lists for it: it is not the file released, "
                               "or the server sends endless data"},
                          Case{"the released", "is 12 bytes, but the catalogue lists 20"},
                          Case{"the released packagE", "is not the file the catalogue lists (its SHA-256 differs)"}}) {
        folder.Write("fw.bin", c.served);
        refusal.clear();
        EXPECT_FALSE(FetchListedFile(*source, listed, {}, refusal));
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

}  // namespace
}  // namespace tolvane::catalogue::test
