// Package signatures with the platform's own cryptography: OpenSSL when these tests run on
// Linux, CNG when the Windows build runs them under Wine. The same table holds on both, and
// signatures made by every backend (committed beside the sample package) verify on each.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/unit/unit_support.h"
#include "tools/package_signing.h"
#include "update/signature/package_signature.h"
#include "update/signature/signature_file.h"
#include "update/signature/trust_store.h"

namespace tolvane::unit {
namespace {

const std::string kFixtures = TOLVANE_SIGNING_FIXTURES;

std::string ReadText(const std::string& path) {
    std::string error;
    auto text = ReadSmallFile(path, 1 << 20, error);
    EXPECT_TRUE(text.has_value()) << path << ": " << error;
    return text.value_or("");
}

Bytes ReadBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return Bytes(text.begin(), text.end());
}

PrivateKeyFile DevelopmentKey() {
    std::string error;
    auto key = ParsePrivateKeyFile(ReadText(kFixtures + "/tolvane-development.key"), error);
    EXPECT_TRUE(key.has_value()) << error;
    return key.value_or(PrivateKeyFile{});
}

TrustedKey Trusted(const PrivateKeyFile& key, std::optional<std::string> revoked = std::nullopt) {
    TrustedKey trusted;
    trusted.name = key.name;
    trusted.key = key.pair.publicKey;
    trusted.id = KeyIdOf(key.pair.publicKey);
    trusted.revoked = std::move(revoked);
    return trusted;
}

SignatureInput Given(const Bytes& bytes) {
    SignatureInput input;
    input.kind = SignatureInput::Read;
    input.path = "sample.bin.sig";
    input.bytes = bytes;
    return input;
}

Bytes Sign(const Bytes& package, const PrivateKeyFile& key) {
    std::string error;
    auto signature = tools::SignPackage(package, key, "2.0.1", 1797465600, error);
    EXPECT_TRUE(signature.has_value()) << error;
    return signature.value_or(Bytes{});
}

// One situation: the package and what lies beside it, the policy, and the verdict it must get.
struct World {
    Bytes package;
    SignatureInput signature;
    SignaturePolicy policy;
};

struct SignatureCase {
    std::string name;
    std::function<void(World&)> change;
    SignatureState state;
    SignatureRefusal refusal;
};

class PackageSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(PackageSignature, Verdict) {
    const PrivateKeyFile key = DevelopmentKey();
    World world;
    world.package = ReadBytes(kFixtures + "/sample.bin");
    world.signature = Given(Sign(world.package, key));
    world.policy.Add(Trusted(key));
    GetParam().change(world);

    const SignatureVerdict verdict =
        JudgeSignature(world.package.data(), world.package.size(), "sample.bin", world.signature, world.policy);

    EXPECT_EQ(verdict.state, GetParam().state) << verdict.cause;
    EXPECT_EQ(verdict.refusal, GetParam().refusal) << verdict.cause;
    if (verdict.Refused()) {
        EXPECT_NE(verdict.cause, "");
    } else {
        EXPECT_EQ(verdict.cause, "");
    }
    if (verdict.state == SignatureState::Signed) {
        EXPECT_EQ(verdict.signer, key.name);
        EXPECT_EQ(verdict.attributes.version, "2.0.1");
        EXPECT_EQ(verdict.attributes.variants, (Bytes{0x01, 0x02}));
        EXPECT_EQ(DescribeSignature(verdict),
                  "signed by \"" + key.name + "\" (key 3e8ceb018019e00d), version 2.0.1, 2026-12-17");
    }
}

PrivateKeyFile AnotherKey() {
    auto pair = GenerateP256KeyPair();
    EXPECT_TRUE(pair.has_value());
    return PrivateKeyFile{"another key", pair.value_or(P256KeyPair{})};
}

void RequireBy(World& world, const std::string& who) {
    world.policy.requireSignature = true;
    world.policy.requiredBy = who;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageSignature,
    ::testing::Values(
        SignatureCase{"Valid", [](World&) {}, SignatureState::Signed, SignatureRefusal::None},
        SignatureCase{"OneFlippedByteInThePackage", [](World& w) { w.package[w.package.size() / 2] ^= 0x01; },
                      SignatureState::Refused, SignatureRefusal::OtherBytes},
        SignatureCase{"OneByteMoreInThePackage", [](World& w) { w.package.push_back(0); }, SignatureState::Refused,
                      SignatureRefusal::OtherBytes},
        SignatureCase{"SignedByAnotherKey", [](World& w) { w.signature = Given(Sign(w.package, AnotherKey())); },
                      SignatureState::Refused, SignatureRefusal::UnknownKey},
        SignatureCase{"AnotherKeySignsInTheTrustedKeysName",
                      [](World& w) {
                          // The key id says the trusted key; the signature is another key's.
                          const Bytes forged = Sign(w.package, AnotherKey());
                          const Bytes genuine = w.signature.bytes;
                          Bytes mixed = genuine;
                          std::copy(forged.end() - 64, forged.end(), mixed.end() - 64);
                          w.signature = Given(mixed);
                      },
                      SignatureState::Refused, SignatureRefusal::NotByKey},
        SignatureCase{"TrustedKeyNotOnTheCurve",
                      [](World& w) { w.policy.keys[0].key[64] ^= 0x01; },  // its id stays; the point is no key
                      SignatureState::Refused, SignatureRefusal::NotByKey},
        SignatureCase{"RevokedKey",
                      [](World& w) { w.policy.Add(Trusted(DevelopmentKey(), std::string("2026-12-01 exposed"))); },
                      SignatureState::Refused, SignatureRefusal::RevokedKey},
        SignatureCase{"TruncatedSignature", [](World& w) { w.signature.bytes.resize(w.signature.bytes.size() - 1); },
                      SignatureState::Refused, SignatureRefusal::Garbled},
        SignatureCase{"GarbledSignature", [](World& w) { w.signature.bytes.assign(144, 0x5A); },
                      SignatureState::Refused, SignatureRefusal::Garbled},
        SignatureCase{"SignatureBitFlipped", [](World& w) { w.signature.bytes[w.signature.bytes.size() - 7] ^= 0x10; },
                      SignatureState::Refused, SignatureRefusal::NotByKey},
        SignatureCase{"SignedVersionChanged",
                      [](World& w) { w.signature.bytes[65] ^= 0x01; },  // the first character of "2.0.1"
                      SignatureState::Refused, SignatureRefusal::NotByKey},
        SignatureCase{"SignatureOfAnotherFile",
                      [](World& w) {
                          Bytes other = w.package;
                          other.back() ^= 0xFF;
                          w.signature = Given(Sign(other, DevelopmentKey()));
                      },
                      SignatureState::Refused, SignatureRefusal::OtherBytes},
        SignatureCase{"SignatureUnreadable",
                      [](World& w) {
                          w.signature.kind = SignatureInput::Unreadable;
                          w.signature.error = "Permission denied";
                      },
                      SignatureState::Refused, SignatureRefusal::Unreadable},
        SignatureCase{"UnsignedAccepted", [](World& w) { w.signature = SignatureInput{}; }, SignatureState::Unsigned,
                      SignatureRefusal::None},
        SignatureCase{"UnsignedWithRequireSignature",
                      [](World& w) {
                          w.signature = SignatureInput{};
                          RequireBy(w, "--require-signature");
                      },
                      SignatureState::Refused, SignatureRefusal::Required},
        SignatureCase{"UnsignedUnderTheAdministratorsPolicy",
                      [](World& w) {
                          w.signature = SignatureInput{};
                          RequireBy(w, "the administrator's policy (/etc/tolvane/policy)");
                      },
                      SignatureState::Refused, SignatureRefusal::Required},
        SignatureCase{"SignedUnderTheAdministratorsPolicy",
                      [](World& w) { RequireBy(w, "the administrator's policy (/etc/tolvane/policy)"); },
                      SignatureState::Signed, SignatureRefusal::None}),
    CaseName{});

// Every backend's signature over the sample package, made once and committed: OpenSSL's
// (sample.bin.sig), CNG's under Wine, and Chromium's WebCrypto.
TEST(PackageSignatureAcrossBackends, EachBackendsSignatureVerifiesHere) {
    const PrivateKeyFile key = DevelopmentKey();
    SignaturePolicy policy;
    policy.Add(Trusted(key));
    const Bytes package = ReadBytes(kFixtures + "/sample.bin");
    for (const std::string name : {"sample.bin.sig", "cng-made.sig", "webcrypto-made.sig"}) {
        SCOPED_TRACE(name);
        const SignatureVerdict verdict = JudgeSignature(package.data(), package.size(), "sample.bin",
                                                        Given(ReadBytes(kFixtures + "/" + name)), policy);
        EXPECT_EQ(verdict.state, SignatureState::Signed) << verdict.cause;
    }
}

TEST(PackageSignatureAcrossBackends, ReadsTheSignatureBesideThePackage) {
    EXPECT_EQ(ReadSignatureBeside(kFixtures + "/sample.bin").kind, SignatureInput::Read);
    const SignatureInput none = ReadSignatureBeside(kFixtures + "/tolvane-development.pub");
    EXPECT_EQ(none.kind, SignatureInput::Absent);
    EXPECT_EQ(none.path, kFixtures + "/tolvane-development.pub.sig");
}

TEST(P256, KeysThatDoNotHoldNeverSignOrVerify) {
    const PrivateKeyFile key = DevelopmentKey();
    const Bytes message{1, 2, 3};
    const auto signature = SignP256(key.pair, message.data(), message.size());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(VerifyP256(key.pair.publicKey, message.data(), message.size(), *signature), EcdsaCheck::Valid);

    P256PublicKey offCurve = key.pair.publicKey;
    offCurve[64] ^= 0x01;  // Y no longer belongs to X
    EXPECT_NE(VerifyP256(offCurve, message.data(), message.size(), *signature), EcdsaCheck::Valid);

    P256KeyPair mismatched = key.pair;
    mismatched.privateScalar = AnotherKey().pair.privateScalar;
    EXPECT_EQ(SignP256(mismatched, message.data(), message.size()), std::nullopt);

    P256Signature zero{};
    EXPECT_EQ(VerifyP256(key.pair.publicKey, message.data(), message.size(), zero), EcdsaCheck::Invalid);
}

TEST(SignatureFile, RefusesAnythingButOneWholeSignature) {
    const Bytes good = ReadBytes(kFixtures + "/sample.bin.sig");
    std::string error;
    ASSERT_TRUE(ParseSignatureFile(good.data(), good.size(), error).has_value()) << error;
    struct Broken {
        std::string name;
        std::function<void(Bytes&)> change;
        std::string says;
    };
    const std::vector<Broken> cases = {
        {"empty", [](Bytes& b) { b.clear(); }, "tag"},
        {"another tag", [](Bytes& b) { b[0] = 'X'; }, "tag"},
        {"format 2", [](Bytes& b) { b[6] = 2; }, "format version is 2"},
        {"algorithm 2", [](Bytes& b) { b[7] = 2; }, "algorithm is 2"},
        {"header cut", [](Bytes& b) { b.resize(40); }, "within its header"},
        {"version text too long", [](Bytes& b) { b[64] = 65; }, "more than 64"},
        {"version text unprintable", [](Bytes& b) { b[65] = 0x07; }, "not printable"},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, "bytes long"},
        {"one byte less", [](Bytes& b) { b.pop_back(); }, "bytes long"},
        {"more variants than bytes", [](Bytes& b) { b[65 + b[64]] = 200; }, "bytes long"},
    };
    for (const Broken& c : cases) {
        Bytes bytes = good;
        c.change(bytes);
        error.clear();
        EXPECT_EQ(ParseSignatureFile(bytes.data(), bytes.size(), error), std::nullopt) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

TEST(KeyFiles, WrittenFilesReadBackAndBrokenOnesSayWhere) {
    const PrivateKeyFile key = DevelopmentKey();
    std::string error;
    const auto again = ParsePrivateKeyFile(FormatPrivateKeyFile(key), error);
    ASSERT_TRUE(again.has_value()) << error;
    EXPECT_EQ(again->pair.privateScalar, key.pair.privateScalar);
    const auto publicFile =
        ParsePublicKeyFile(FormatPublicKeyFile({key.name, key.pair.publicKey, "2027-01-01"}), error);
    ASSERT_TRUE(publicFile.has_value()) << error;
    EXPECT_EQ(publicFile->revoked, "2027-01-01");
    // A private key file is no public key file, and the reverse.
    EXPECT_EQ(ParsePublicKeyFile(FormatPrivateKeyFile(key), error), std::nullopt);
    EXPECT_EQ(ParsePrivateKeyFile(FormatPublicKeyFile({key.name, key.pair.publicKey, {}}), error), std::nullopt);

    const std::string point = "04" + std::string(128, 'a');
    struct Broken {
        std::string text;
        std::string says;
    };
    const std::vector<Broken> cases = {
        {"", "does not start with"},
        {"tolvane-public-key 2\nname: x\np256: " + point + "\n", "does not start with"},
        {"tolvane-public-key 1\nname: x\nname: y\np256: " + point + "\n", "line 3 gives \"name\" a second time"},
        {"tolvane-public-key 1\nname: x\np256: " + point + "\ntrust: always\n", "line 4 is not a field"},
        {"tolvane-public-key 1\np256: " + point + "\n", "no \"name:\""},
        {"tolvane-public-key 1\nname: " + std::string(65, 'n') + "\np256: " + point + "\n", "no \"name:\""},
        {"tolvane-public-key 1\nname: x\np256: 03" + std::string(128, 'a') + "\n", "not a public point"},
        {"tolvane-public-key 1\nname: x\np256: " + point.substr(2) + "\n", "not a public point"},
        {"tolvane-public-key 1\nname: x\x1b[2J\np256: " + point + "\n", "line 2 holds a character"},
        {std::string(KEY_FILE_LIMIT + 1, '#'), "longer than any key file"},
        {"tolvane-public-key 1\nname: x\np256: " + point + "\nrevoked: " + std::string(KEY_NOTE_LIMIT + 1, 'r') + "\n",
         "note is longer than 200"},
    };
    for (const Broken& c : cases) {
        error.clear();
        EXPECT_EQ(ParsePublicKeyFile(c.text, error), std::nullopt) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    }
    // Comments, blank lines and Windows line ends are a person's editing, not a fault.
    EXPECT_TRUE(ParsePublicKeyFile("# ours\r\n\r\ntolvane-public-key 1\r\nname: x\r\np256: " + point + "\r\n", error));
}

TEST(TrustSources, TheAdministratorsPolicyOnlyEverAddsRequirement) {
    struct Case {
        std::string text;
        bool required;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"", false, false},
        {"# nothing set\n", false, false},
        {"require-signature = yes\n", true, false},
        {"require-signature=no\r\n", false, false},
        {"require-signature = maybe\n", true, true},
        {"require-signatures = no\n", true, true},
        {"require-signature = no\nrequire-signature = yes\n", true, false},
    };
    for (const Case& c : cases) {
        const AdminPolicy policy = ParseAdminPolicy(c.text, "/etc/tolvane/policy");
        EXPECT_EQ(policy.requireSignature, c.required) << c.text;
        EXPECT_EQ(!policy.warning.empty(), c.warns) << c.text;
    }

    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string userKey = kFixtures + "/tolvane-development.pub";
    TrustSources sources;
    sources.admin = ParseAdminPolicy("require-signature = yes\n", "/etc/tolvane/policy");
    std::string error;
    std::vector<std::string> warnings;
    // The person cannot lift the requirement, nor meet it with a key of their own.
    const auto withOwnKey = MakeSignaturePolicy(sources, {userKey}, false, error, warnings);
    EXPECT_EQ(withOwnKey, std::nullopt);
    EXPECT_NE(error.find("requires signatures by the installed keys"), std::string::npos) << error;
    const auto policy = MakeSignaturePolicy(sources, {}, false, error, warnings);
    ASSERT_TRUE(policy.has_value());
    EXPECT_TRUE(policy->requireSignature);
    EXPECT_EQ(policy->requiredBy, "the administrator's policy (/etc/tolvane/policy)");
}

TEST(TrustSources, InstalledKeysRevocationWinsAndBadFilesGiveNoTrust) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string devText = ReadText(kFixtures + "/tolvane-development.pub");
    dir.WriteFile("a-release.pub", Bytes(devText.begin(), devText.end()));
    const std::string revokedText = devText + "revoked: 2026-12-01 exposed\n";
    dir.WriteFile("b-revoked.pub", Bytes(revokedText.begin(), revokedText.end()));
    dir.WriteFile("c-broken.pub", Bytes{'x'});
    dir.WriteFile("notes.txt", Bytes{'x'});  // not a key file by its name: not read

    TrustSources sources;
    sources.keysFolder = dir.Path("");
    sources.keysOwner = FileOwner::Anyone;  // a test's folder; who must own it is tested on its own
    std::string error;
    std::vector<std::string> warnings;
    // The person names the same key again, unrevoked: it stays revoked.
    const auto policy = MakeSignaturePolicy(sources, {kFixtures + "/tolvane-development.pub"}, true, error, warnings);
    ASSERT_TRUE(policy.has_value()) << error;
    ASSERT_EQ(policy->keys.size(), 1u);
    EXPECT_EQ(policy->keys[0].revoked, "2026-12-01 exposed");
    EXPECT_EQ(policy->requiredBy, "--require-signature");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("c-broken.pub"), std::string::npos) << warnings[0];

    EXPECT_EQ(MakeSignaturePolicy(sources, {dir.Path("missing.pub")}, false, error, warnings), std::nullopt);
    EXPECT_NE(error.find("missing.pub: no such file"), std::string::npos) << error;
}

// A key id is a short digest of the point: keys are told apart by their whole point, so a key
// that shares an id with a trusted one neither hides it nor takes its place.
TEST(PackageSignature, KeysAreTheirWholePointNotTheirId) {
    const PrivateKeyFile signer = DevelopmentKey();
    const Bytes package{1, 2, 3, 4};
    TrustedKey twin = Trusted(AnotherKey());
    twin.id = KeyIdOf(signer.pair.publicKey);  // as if its point's digest began the same way
    twin.revoked = "2026-01-01 another key";
    SignaturePolicy policy;
    policy.keys.push_back(twin);
    policy.Add(Trusted(signer));
    ASSERT_EQ(policy.keys.size(), 2u) << "a key of another point was taken for a copy of this one";
    const SignatureVerdict verdict =
        JudgeSignature(package.data(), package.size(), "fw.bin", Given(Sign(package, signer)), policy);
    EXPECT_EQ(verdict.state, SignatureState::Signed) << verdict.cause;
    EXPECT_EQ(verdict.signer, signer.name);
}

// A mistyped field of a private key file is named by its line, never shown: it holds the secret.
TEST(KeyFiles, AMistypedFieldIsNeverQuoted) {
    const std::string secret = std::string(64, 'c');
    const std::string text = "tolvane-private-key 1\nname: k\np256-privat: " + secret + "\n";
    std::string error;
    EXPECT_EQ(ParsePrivateKeyFile(text, error), std::nullopt);
    EXPECT_EQ(error.find("cccc"), std::string::npos) << error;
    EXPECT_NE(error.find("line 3 is not a field of this file"), std::string::npos) << error;
}

TEST(SigningDate, CalendarDatesInUtc) {
    EXPECT_EQ(SigningDate(0), "1970-01-01");
    EXPECT_EQ(SigningDate(951782400), "2000-02-29");
    EXPECT_EQ(SigningDate(1797465600), "2026-12-17");
    EXPECT_EQ(SigningDate(4102444799), "2099-12-31");
}

}  // namespace
}  // namespace tolvane::unit
