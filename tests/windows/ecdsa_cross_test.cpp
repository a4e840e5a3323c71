// CNG and the other backends agree on ECDSA P-256. The signatures committed beside the sample
// package, OpenSSL's (sample.bin.sig) and the browser's, verify here under CNG; CNG's own,
// cng-made.sig, is checked by OpenSSL when the unit tests run on Linux. cng-made.sig signs the
// same statement as sample.bin.sig and was made under Wine by the Windows tolvane-mkimage:
//
//   cp tests/fixtures/signing/sample.bin DIR/
//   SOURCE_DATE_EPOCH=1797465600 wine tolvane-mkimage.exe sign
//       --key tests/fixtures/signing/tolvane-development.key --version 1.4.2-sample DIR/sample.bin
//   cp DIR/sample.bin.sig tests/fixtures/signing/cng-made.sig
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "update/signature/signature_file.h"
#include "update/signature/signing_keys.h"
#include "update/signature/trust_store.h"

namespace tolvane {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFixtures = TOLVANE_SIGNING_FIXTURES;

std::optional<Bytes> ReadFixture(const std::string& name) {
    std::string error;
    const auto text = ReadSmallFile(kFixtures + "/" + name, 1 << 20, error);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

P256PublicKey DevelopmentKey() {
    std::string error;
    const auto text = ReadSmallFile(kFixtures + "/tolvane-development.pub", KEY_FILE_LIMIT, error);
    const auto file = text ? ParsePublicKeyFile(*text, error) : std::nullopt;
    EXPECT_TRUE(file.has_value()) << error;
    return file ? file->key : P256PublicKey{};
}

SignatureFile Parse(const Bytes& bytes) {
    std::string error;
    auto file = ParseSignatureFile(bytes.data(), bytes.size(), error);
    EXPECT_TRUE(file.has_value()) << error;
    return file.value_or(SignatureFile{});
}

struct Made {
    std::string name;
    std::string file;
};
void PrintTo(const Made& made, std::ostream* out) { *out << made.file; }

class MadeElsewhere : public ::testing::TestWithParam<Made> {};

TEST_P(MadeElsewhere, EcdsaVerifiesUnderCngAndDamageDoesNot) {
    const auto bytes = ReadFixture(GetParam().file);
    if (!bytes) GTEST_SKIP() << GetParam().file << " is not committed yet";
    const auto openssl = ReadFixture("sample.bin.sig");
    ASSERT_TRUE(openssl.has_value());
    const SignatureFile file = Parse(*bytes);
    const P256PublicKey key = DevelopmentKey();
    EXPECT_EQ(file.keyId, KeyIdOf(key));
    // The same statement as OpenSSL's; a signature of its own (ECDSA draws a fresh nonce).
    EXPECT_EQ(file.signedPart, Parse(*openssl).signedPart);
    if (GetParam().file != "sample.bin.sig") {
        EXPECT_NE(file.signature, Parse(*openssl).signature);
    }

    EXPECT_EQ(VerifyP256(key, file.signedPart.data(), file.signedPart.size(), file.signature), EcdsaCheck::Valid);

    struct Damage {
        const char* what;
        size_t signedByte;     // a byte of the signed part to flip, or npos
        size_t signatureByte;  // a byte of the signature to flip, or npos
    };
    constexpr size_t none = std::string::npos;
    const Damage damages[] = {
        {"first signed byte", 0, none},
        {"signed time", 56, none},
        {"last signed byte", file.signedPart.size() - 1, none},
        {"r's first byte", none, 0},
        {"r's last byte", none, 31},
        {"s's first byte", none, 32},
        {"s's last byte", none, 63},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes message = file.signedPart;
        P256Signature signature = file.signature;
        if (damage.signedByte != none) message[damage.signedByte] ^= 0x01;
        if (damage.signatureByte != none) signature[damage.signatureByte] ^= 0x01;
        EXPECT_EQ(VerifyP256(key, message.data(), message.size(), signature), EcdsaCheck::Invalid);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MadeElsewhere,
                         ::testing::Values(Made{"OpenSsl", "sample.bin.sig"}, Made{"WebCrypto", "webcrypto-made.sig"},
                                           Made{"Cng", "cng-made.sig"}),
                         [](const auto& made) { return made.param.name; });

// Where OpenSSL refuses before any arithmetic, CNG must refuse too, not fail: a key off the
// curve is no key, a signature outside 1..n-1 is no signature. Windows' CNG checks a point as
// it imports it (BadKey); Wine's takes the point and then no signature verifies (Invalid).
struct Odd {
    std::string name;
    void (*change)(P256PublicKey& key, P256Signature& signature);
    std::vector<EcdsaCheck> expected;  // any of them
};
void PrintTo(const Odd& odd, std::ostream* out) { *out << odd.name; }

class CngEcdsaEdges : public ::testing::TestWithParam<Odd> {};

constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr uint8_t kPrime[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const std::vector<EcdsaCheck> kOffCurve{EcdsaCheck::BadKey, EcdsaCheck::Invalid};

TEST_P(CngEcdsaEdges, AnswerAsOpenSslDoes) {
    const auto bytes = ReadFixture("sample.bin.sig");
    ASSERT_TRUE(bytes.has_value());
    const SignatureFile file = Parse(*bytes);
    P256PublicKey key = DevelopmentKey();
    P256Signature signature = file.signature;
    GetParam().change(key, signature);
    const EcdsaCheck check = VerifyP256(key, file.signedPart.data(), file.signedPart.size(), signature);
    const std::vector<EcdsaCheck>& expected = GetParam().expected;
    EXPECT_NE(std::find(expected.begin(), expected.end(), check), expected.end()) << static_cast<int>(check);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CngEcdsaEdges,
    ::testing::Values(
        Odd{"Untouched", [](P256PublicKey&, P256Signature&) {}, {EcdsaCheck::Valid}},
        Odd{"YOffTheCurve", [](P256PublicKey& k, P256Signature&) { k[64] ^= 0x01; }, kOffCurve},
        Odd{"XOffTheCurve", [](P256PublicKey& k, P256Signature&) { k[1] ^= 0x80; }, kOffCurve},
        Odd{"AllZeroPoint", [](P256PublicKey& k, P256Signature&) { std::fill(k.begin() + 1, k.end(), 0); }, kOffCurve},
        Odd{"XIsTheFieldPrime", [](P256PublicKey& k, P256Signature&) { std::copy(kPrime, kPrime + 32, k.begin() + 1); },
            kOffCurve},
        Odd{"CompressedForm", [](P256PublicKey& k, P256Signature&) { k[0] = 0x02; }, {EcdsaCheck::BadKey}},
        Odd{"RZero",
            [](P256PublicKey&, P256Signature& s) { std::fill(s.begin(), s.begin() + 32, 0); },
            {EcdsaCheck::Invalid}},
        Odd{"SZero",
            [](P256PublicKey&, P256Signature& s) { std::fill(s.begin() + 32, s.end(), 0); },
            {EcdsaCheck::Invalid}},
        Odd{"RIsTheOrder",
            [](P256PublicKey&, P256Signature& s) { std::copy(kOrder, kOrder + 32, s.begin()); },
            {EcdsaCheck::Invalid}},
        Odd{"SIsTheOrder",
            [](P256PublicKey&, P256Signature& s) { std::copy(kOrder, kOrder + 32, s.begin() + 32); },
            {EcdsaCheck::Invalid}},
        Odd{"AllOnes", [](P256PublicKey&, P256Signature& s) { s.fill(0xFF); }, {EcdsaCheck::Invalid}}),
    [](const auto& odd) { return odd.param.name; });

TEST(CngEcdsaKeys, GeneratedPairsAreInThePackagesFormsAndSign) {
    const auto first = GenerateP256KeyPair();
    const auto second = GenerateP256KeyPair();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->publicKey[0], 0x04);
    EXPECT_NE(first->publicKey, second->publicKey);
    EXPECT_NE(first->privateScalar, second->privateScalar);
    const Bytes message{'t', 'o', 'l', 'v', 'a', 'n', 'e'};
    // Signing checks the pair with its public half: X, Y and d came out of CNG's blob in order.
    const auto signature = SignP256(*first, message.data(), message.size());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(VerifyP256(first->publicKey, message.data(), message.size(), *signature), EcdsaCheck::Valid);
    EXPECT_EQ(VerifyP256(second->publicKey, message.data(), message.size(), *signature), EcdsaCheck::Invalid);
    P256KeyPair crossed = *first;
    crossed.privateScalar = second->privateScalar;
    EXPECT_EQ(SignP256(crossed, message.data(), message.size()), std::nullopt);
}

}  // namespace
}  // namespace tolvane
