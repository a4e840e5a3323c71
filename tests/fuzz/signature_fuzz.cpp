// ParseSignatureFile, the key file readers, the administrator's policy and JudgeSignature on any
// bytes.
//
// Input: the bytes of a package's NAME.bin.sig. They are parsed, and judged for a fixed package
// under a fixed policy (one trusted key, one revoked). The same bytes, cut at NUL bytes, give up
// to three texts; each is read as a public key file, a private key file and a policy file (no
// such text holds a NUL, so the cut takes nothing away from them).
//
// Checked: the signature file is accepted exactly when the format's rules (written here again)
// accept it, and then with every field as it stands in the bytes, the signed part being all but
// the last 64 bytes and SignedPartFor giving those bytes again; a refusal always has a cause and
// the reason the rules give (garbled, unknown key, revoked key, not made by the key, other
// bytes); a file that cannot be parsed is never signed, and a signed verdict names the trusted
// key and holds only for the package's own digest and size, and for these bytes alone; a key
// file that is read gives the same fields once written out and read again, no text is both
// kinds, and only the key that made a signature takes it; the policy requires signatures
// whenever a line is anything but "require-signature = no".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "tests/fuzz/fuzz_input.h"
#include "update/sha256.h"
#include "update/signature/ecdsa_p256.h"
#include "update/signature/package_signature.h"
#include "update/signature/signature_file.h"
#include "update/signature/signing_keys.h"
#include "update/signature/trust_store.h"

namespace {

using namespace tolvane;
using fuzz::Check;
using fuzz::Fail;
using Bytes = std::vector<uint8_t>;

// Two key pairs made for this target alone; they sign nothing else.
constexpr std::string_view kTrustedScalar = "53017d1bf5b98e19af0532ddba857f965370548b27db25ea5fff0ab74948d10d";
constexpr std::string_view kTrustedPoint =
    "0410f16f8cb801b750cd36a03ae56b990bf5b6fcf9601a7e329f5cc8688cac2eab"
    "5e730abdef047794bfc77963e3f3e74dab1101d656860ed55df3933aba8fb175";
constexpr std::string_view kRevokedScalar = "6c40df43e6a152202e97434039b96b33cc5cc3c3b5fb5b80d4ea7bdebd381f00";
constexpr std::string_view kRevokedPoint =
    "04e52ae93b9579150965ea1ee08118ac5e93e3659dfe9cee9afbe421ec0d0ecc1a"
    "6bd11169fbc23f14ee10c11f89bf7e68fc6d081433b30f247be0881cb4aa4e75";

constexpr size_t kFixedPart = 65;
constexpr size_t kSignatureSize = 64;
const std::string kPackageName = "fuzz.bin";
const std::string kSignaturePath = "fuzz.bin.sig";

template <size_t N>
std::array<uint8_t, N> FromHex(std::string_view hex) {
    std::array<uint8_t, N> out{};
    if (hex.size() != 2 * N) Fail("a key constant has the wrong length");
    for (size_t i = 0; i < N; ++i) {
        unsigned value = 0;
        if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &value) != 1)
            Fail("a key constant is not hex");
        out[i] = static_cast<uint8_t>(value);
    }
    return out;
}

P256KeyPair PairOf(std::string_view scalar, std::string_view point) {
    P256KeyPair pair;
    pair.privateScalar = FromHex<32>(scalar);
    pair.publicKey = FromHex<65>(point);
    return pair;
}

Sha256Digest DigestOf(const Bytes& bytes) {
    Sha256Digest digest{};
    if (!Sha256Of(bytes.data(), bytes.size(), digest)) Fail("SHA-256 failed");
    return digest;
}

struct Fixture {
    P256KeyPair trusted;
    P256KeyPair revoked;
    Bytes package;
    Bytes otherPackage;  // the same size, one byte changed
    Sha256Digest packageDigest{};
    SignaturePolicy policy;
    // A signature by the trusted key, for trying the points of public key files against.
    Bytes message;
    P256Signature messageSignature{};
};

Fixture MakeFixture() {
    Fixture f;
    f.trusted = PairOf(kTrustedScalar, kTrustedPoint);
    f.revoked = PairOf(kRevokedScalar, kRevokedPoint);
    for (size_t i = 0; i < 300; ++i) f.package.push_back(static_cast<uint8_t>(i * 37 + 5));
    f.otherPackage = f.package;
    f.otherPackage[150] ^= 0x01;
    f.packageDigest = DigestOf(f.package);

    TrustedKey trusted;
    trusted.name = "Fuzz release";
    trusted.key = f.trusted.publicKey;
    trusted.source = "trusted.pub";
    f.policy.Add(trusted);
    TrustedKey revoked;
    revoked.name = "Fuzz old release";
    revoked.key = f.revoked.publicKey;
    revoked.revoked = "exposed";
    revoked.source = "revoked.pub";
    f.policy.Add(revoked);
    f.policy.requireSignature = true;
    f.policy.requiredBy = "--require-signature";

    f.message = {'a', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};
    const auto signature = SignP256(f.trusted, f.message.data(), f.message.size());
    if (!signature) Fail("the fixed key does not sign");
    f.messageSignature = *signature;
    return f;
}

const Fixture& TheFixture() {
    static const Fixture fixture = MakeFixture();
    return fixture;
}

uint64_t Le64(const uint8_t* p) {
    uint64_t value = 0;
    for (size_t i = 8; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

// The format's rules, straight from the layout.
bool FormatAccepts(const Bytes& f) {
    static const uint8_t tag[6] = {'T', 'L', 'V', 'S', 'I', 'G'};
    if (f.size() < kFixedPart || std::memcmp(f.data(), tag, 6) != 0 || f[6] != 1 || f[7] != 1) return false;
    const size_t v = f[64];
    if (v > 64 || f.size() < kFixedPart + v + 1) return false;
    const size_t n = f[kFixedPart + v];
    if (f.size() != kFixedPart + v + 1 + n + kSignatureSize) return false;
    return std::all_of(f.begin() + kFixedPart, f.begin() + static_cast<std::ptrdiff_t>(kFixedPart + v),
                       [](uint8_t c) { return IsPrintable(static_cast<char>(c)); });
}

void CheckParsedFields(const Bytes& f, const SignatureFile& file) {
    Check(f.size() <= SIGNATURE_FILE_LIMIT, "a signature file longer than any the format allows was read");
    const size_t v = f[64];
    const size_t n = f[kFixedPart + v];
    const size_t signedLength = f.size() - kSignatureSize;
    Check(signedLength == kFixedPart + v + 1 + n, "the signed part does not end where the variants end");
    Check(
        file.signedPart.size() == signedLength && std::equal(file.signedPart.begin(), file.signedPart.end(), f.begin()),
        "the signed part is not the file without its last 64 bytes");
    Check(
        std::equal(file.signature.begin(), file.signature.end(), f.begin() + static_cast<std::ptrdiff_t>(signedLength)),
        "the signature is not the file's last 64 bytes");
    Check(std::equal(file.keyId.begin(), file.keyId.end(), f.begin() + 8), "the key id is not bytes 8..15");
    Check(std::equal(file.packageDigest.begin(), file.packageDigest.end(), f.begin() + 16),
          "the package digest is not bytes 16..47");
    Check(file.packageSize == Le64(&f[48]), "the package size is not bytes 48..55");
    Check(file.attributes.signedAt == Le64(&f[56]), "the signing time is not bytes 56..63");
    const std::string& version = file.attributes.version;
    Check(version.size() == v && std::equal(version.begin(), version.end(), f.begin() + kFixedPart),
          "the version text is not the V bytes after byte 64");
    Check(version.size() <= SIGNATURE_VERSION_TEXT_LIMIT && std::all_of(version.begin(), version.end(), IsPrintable),
          "the version text is longer than 64 or not printable");
    Check(IsVersionText(version), "a version text that was read is not a version text");
    Check(file.attributes.variants.size() == n &&
              std::equal(file.attributes.variants.begin(), file.attributes.variants.end(),
                         f.begin() + static_cast<std::ptrdiff_t>(kFixedPart + v + 1)),
          "the variants are not the N bytes after their count");

    const auto rebuilt = SignedPartFor(file.keyId, file.packageDigest, file.packageSize, file.attributes);
    Check(rebuilt.has_value(), "SignedPartFor refuses the attributes of a file that was read");
    Check(*rebuilt == file.signedPart, "SignedPartFor gives other bytes than the file's signed part");
}

// Hinnant's days_from_civil: the inverse of the date the description shows.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CheckSigningDate(uint64_t signedAt) {
    const std::string text = SigningDate(signedAt);
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int consumed = 0;
    Check(std::sscanf(text.c_str(), "%lld-%2u-%2u%n", &year, &month, &day, &consumed) == 3 &&
              static_cast<size_t>(consumed) == text.size() && text.size() >= 10 && text[text.size() - 3] == '-' &&
              text[text.size() - 6] == '-',
          "the signing date is not YYYY-MM-DD");
    static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    Check(month >= 1 && month <= 12 && day >= 1 && day <= monthDays[month - 1] + (month == 2 && leap ? 1u : 0u),
          "the signing date is no date");
    Check(DaysFromCivil(year, month, day) == static_cast<int64_t>(signedAt / 86400),
          "the signing date is not the day of the signing time");
}

bool SameAttributes(const SignedAttributes& a, const SignedAttributes& b) {
    return a.version == b.version && a.variants == b.variants && a.signedAt == b.signedAt;
}

SignatureVerdict Judge(const Bytes& package, const Bytes& signatureBytes) {
    SignatureInput input;
    input.kind = SignatureInput::Read;
    input.path = kSignaturePath;
    input.bytes = signatureBytes;
    return JudgeSignature(package.data(), package.size(), kPackageName, input, TheFixture().policy);
}

// The verdict's parts agree with each other and with what the file says. True when signed.
bool CheckVerdict(const SignatureVerdict& verdict, const std::optional<SignatureFile>& file, const Bytes& package) {
    const Fixture& fx = TheFixture();
    Check(verdict.state != SignatureState::Unsigned, "a signature file that was read gave \"not signed\"");
    Check(verdict.Refused() == (verdict.refusal != SignatureRefusal::None), "the refusal does not match the state");
    if (verdict.Refused()) {
        Check(!verdict.cause.empty(), "a refusal without a cause");
        Check(DescribeSignature(verdict) == verdict.cause, "a refusal is described otherwise than by its cause");
    }
    if (!file) {
        Check(verdict.refusal == SignatureRefusal::Garbled, "a file that cannot be read was not refused as garbled");
        return false;
    }
    Check(verdict.refusal != SignatureRefusal::Garbled && verdict.refusal != SignatureRefusal::Unreadable &&
              verdict.refusal != SignatureRefusal::Required,
          "a signature file that was read was refused as unread");
    const TrustedKey* key = fx.policy.Find(file->keyId);
    if (key == nullptr) {
        Check(verdict.refusal == SignatureRefusal::UnknownKey, "a file by an unknown key was not refused as such");
        return false;
    }
    Check(verdict.refusal != SignatureRefusal::UnknownKey, "a file by a trusted key was refused as by an unknown one");
    Check(verdict.signer == key->name && verdict.keyId == KeyIdText(file->keyId),
          "the verdict names another key than the file's");
    Check(SameAttributes(verdict.attributes, file->attributes), "the verdict states other attributes than the file");
    if (key->revoked) {
        Check(verdict.refusal == SignatureRefusal::RevokedKey, "a file by a revoked key was not refused as such");
        return false;
    }
    const bool verifies =
        VerifyP256(key->key, file->signedPart.data(), file->signedPart.size(), file->signature) == EcdsaCheck::Valid;
    const bool forPackage = file->packageSize == package.size() && file->packageDigest == DigestOf(package);
    if (verdict.refusal == SignatureRefusal::NotByKey) {
        Check(!verifies, "a signature the key made was refused as not made by it");
    } else if (verdict.refusal == SignatureRefusal::OtherBytes) {
        Check(verifies && !forPackage, "a signature for this package was refused as for other bytes");
    } else {
        Check(verdict.state == SignatureState::Signed, "a trusted key's file was refused for no rule");
    }
    if (verdict.state != SignatureState::Signed) return false;

    Check(file->keyId == KeyIdOf(fx.trusted.publicKey), "signed by another key than the trusted one");
    Check(forPackage, "signed although the package's size or digest differs");
    Check(verifies, "signed without a signature the key made");
    const std::string described = DescribeSignature(verdict);
    const std::string date = ", " + SigningDate(file->attributes.signedAt);
    Check(described.rfind("signed by \"" + key->name + "\" (key " + verdict.keyId + ")", 0) == 0 &&
              described.size() >= date.size() && described.substr(described.size() - date.size()) == date,
          "a signed package is described without its signer or date");
    return true;
}

// A signed file: the same verdict must not survive a change in any field, nor another package.
void CheckSignedAlone(const Bytes& f) {
    const Fixture& fx = TheFixture();
    const size_t signedLength = f.size() - kSignatureSize;
    const size_t positions[] = {0,
                                5,
                                6,
                                7,
                                8,
                                15,
                                16,
                                47,
                                48,
                                55,
                                56,
                                63,
                                64,
                                kFixedPart,
                                signedLength - 1,
                                signedLength,
                                signedLength + 31,
                                signedLength + 32,
                                f.size() - 1};
    for (size_t at : positions) {
        Bytes changed = f;
        changed[at] ^= 0x01;
        Check(Judge(fx.package, changed).state != SignatureState::Signed, "a changed signature file is still signed");
    }
    const SignatureVerdict other = Judge(fx.otherPackage, f);
    Check(other.refusal == SignatureRefusal::OtherBytes, "a signature is accepted for a package with a byte changed");
    const Bytes shorter(fx.package.begin(), fx.package.end() - 1);
    Check(Judge(shorter, f).refusal == SignatureRefusal::OtherBytes, "a signature is accepted for a shorter package");
}

void CheckSignatureFile(const Bytes& f) {
    std::string error;
    // Exactly the file's size: nothing may be read beyond it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[f.size()]);
    if (!f.empty()) std::memcpy(copy.get(), f.data(), f.size());
    const auto file = ParseSignatureFile(copy.get(), f.size(), error);
    Check(file.has_value() == FormatAccepts(f), "the signature file is read otherwise than the format says");
    if (file) {
        CheckParsedFields(f, *file);
        CheckSigningDate(file->attributes.signedAt);
    } else {
        Check(!error.empty(), "a signature file is refused without a reason");
    }

    const SignatureVerdict verdict = Judge(TheFixture().package, f);
    if (CheckVerdict(verdict, file, TheFixture().package)) CheckSignedAlone(f);
}

bool IsTrimmed(std::string_view text) {
    const auto edge = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    return text.empty() || (!edge(text.front()) && !edge(text.back()));
}

bool IsKeyNameByRule(const std::string& name) {
    return !name.empty() && name.size() <= KEY_NAME_LIMIT && name.front() != ' ' && name.back() != ' ' &&
           std::all_of(name.begin(), name.end(), IsPrintable);
}

// True when the text is read as a public key file.
bool CheckPublicKeyText(std::string_view text) {
    const Fixture& fx = TheFixture();
    std::string error;
    const auto file = ParsePublicKeyFile(text, error);
    if (!file) {
        Check(!error.empty(), "a public key file is refused without a reason");
        return false;
    }
    Check(text.size() <= KEY_FILE_LIMIT, "a public key file longer than the limit was read");
    Check(IsKeyNameByRule(file->name) && IsKeyName(file->name), "a public key file was read with an unfit name");
    Check(file->key[0] == 0x04, "a public key file was read with a point that is not uncompressed");
    if (file->revoked) {
        Check(IsTrimmed(*file->revoked) && std::all_of(file->revoked->begin(), file->revoked->end(),
                                                       [](char c) { return IsPrintable(c) || c == '\t'; }),
              "a revocation was read with untrimmed or unprintable text");
    }

    const std::string written = FormatPublicKeyFile(*file);
    std::string again;
    const auto reread = ParsePublicKeyFile(written, again);
    Check(reread.has_value(), "a public key file written from one that was read cannot be read");
    Check(reread->name == file->name && reread->key == file->key && reread->revoked == file->revoked,
          "a public key file written and read again has other fields");

    // Only the key that made it can take the signature; any other point, on the curve or not,
    // must fail.
    const EcdsaCheck check = VerifyP256(file->key, fx.message.data(), fx.message.size(), fx.messageSignature);
    Check((check == EcdsaCheck::Valid) == (file->key == fx.trusted.publicKey),
          "a signature is taken by another key than the one that made it");
    return true;
}

bool CheckPrivateKeyText(std::string_view text) {
    std::string error;
    const auto file = ParsePrivateKeyFile(text, error);
    if (!file) {
        Check(!error.empty(), "a private key file is refused without a reason");
        return false;
    }
    Check(text.size() <= KEY_FILE_LIMIT, "a private key file longer than the limit was read");
    Check(IsKeyNameByRule(file->name) && IsKeyName(file->name), "a private key file was read with an unfit name");
    Check(file->pair.publicKey[0] == 0x04, "a private key file was read with a point that is not uncompressed");

    const std::string written = FormatPrivateKeyFile(*file);
    std::string again;
    const auto reread = ParsePrivateKeyFile(written, again);
    Check(reread.has_value(), "a private key file written from one that was read cannot be read");
    Check(reread->name == file->name && reread->pair.publicKey == file->pair.publicKey &&
              reread->pair.privateScalar == file->pair.privateScalar,
          "a private key file written and read again has other fields");
    return true;
}

void CheckPolicyText(std::string_view text) {
    const AdminPolicy policy = ParseAdminPolicy(text, "policy");
    bool yes = false;
    bool other = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line;
        line.reserve(end - start);
        for (size_t i = start; i < end; ++i) {
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') line.push_back(text[i]);
        }
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // The release catalogue's keys belong to its own reading of the file, not to this one.
        const size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        if (equals != std::string::npos &&
            (key == "catalogue" || key == "channel" || key == "minimum-version" || key == "require-catalogue")) {
            continue;
        }
        if (line == "require-signature=yes") {
            yes = true;
        } else if (line != "require-signature=no") {
            other = true;
        }
    }
    Check(policy.place == "policy", "the policy lost its place");
    Check(policy.requireSignature == (yes || other),
          "the policy requires signatures otherwise than its lines say (anything unknown requires them)");
    Check(policy.warning.empty() == !other, "the policy warns otherwise than for a line it does not understand");
}

void CheckTexts(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int piece = 0; piece < 3; ++piece) {
        const size_t nul = rest.find('\0');
        const std::string_view text = rest.substr(0, nul);
        const bool isPublic = CheckPublicKeyText(text);
        const bool isPrivate = CheckPrivateKeyText(text);
        Check(!(isPublic && isPrivate), "a text reads as both a public and a private key file");
        CheckPolicyText(text);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
}

// Seeds.

Bytes SignedFile(const P256KeyPair& key, const Sha256Digest& digest, uint64_t size,
                 const SignedAttributes& attributes) {
    const auto part = SignedPartFor(KeyIdOf(key.publicKey), digest, size, attributes);
    if (!part) Fail("a seed's attributes do not fit the format");
    const auto signature = SignP256(key, part->data(), part->size());
    if (!signature) Fail("a seed cannot be signed");
    Bytes file = *part;
    file.insert(file.end(), signature->begin(), signature->end());
    return file;
}

Bytes SignedFile(const P256KeyPair& key, const Bytes& package, const SignedAttributes& attributes) {
    return SignedFile(key, DigestOf(package), package.size(), attributes);
}

Bytes Texts(const std::vector<std::string>& texts) {
    fuzz::SeedWriter writer;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) writer.Byte(0);
        writer.Text(texts[i]);
    }
    return writer.Result();
}

void WriteSeeds(const std::filesystem::path& dir) {
    const Fixture& fx = TheFixture();
    SignedAttributes usual;
    usual.version = "2.7.1";
    usual.variants = {0x01, 0xFF};
    usual.signedAt = 1800000000;
    const Bytes good = SignedFile(fx.trusted, fx.package, usual);
    fuzz::WriteSeed(dir, "signed", good);
    fuzz::WriteSeed(dir, "signed-bare", SignedFile(fx.trusted, fx.package, SignedAttributes{}));
    SignedAttributes largest;
    for (char c = ' '; largest.version.size() < SIGNATURE_VERSION_TEXT_LIMIT; ++c) largest.version.push_back(c);
    for (unsigned v = 0; v < 255; ++v) largest.variants.push_back(static_cast<uint8_t>(v));
    largest.signedAt = UINT64_MAX;
    fuzz::WriteSeed(dir, "signed-largest", SignedFile(fx.trusted, fx.package, largest));
    fuzz::WriteSeed(dir, "signed-by-revoked-key", SignedFile(fx.revoked, fx.package, usual));
    const auto stranger = GenerateP256KeyPair();
    if (!stranger) Fail("no key pair for a seed");
    fuzz::WriteSeed(dir, "signed-by-unknown-key", SignedFile(*stranger, fx.package, usual));
    fuzz::WriteSeed(dir, "signed-for-other-package", SignedFile(fx.trusted, fx.otherPackage, usual));
    // The package's digest with another size: only the size tells it from the package.
    fuzz::WriteSeed(dir, "signed-with-other-size",
                    SignedFile(fx.trusted, fx.packageDigest, fx.package.size() + 1, usual));

    Bytes forged = good;
    forged.back() ^= 0x40;
    fuzz::WriteSeed(dir, "forged-signature", forged);
    fuzz::WriteSeed(dir, "one-byte-short", Bytes(good.begin(), good.end() - 1));
    Bytes over = good;
    over.push_back(0);
    fuzz::WriteSeed(dir, "one-byte-over", over);
    fuzz::WriteSeed(dir, "header-only", Bytes(good.begin(), good.begin() + kFixedPart));
    fuzz::WriteSeed(dir, "tag-only", Bytes(good.begin(), good.begin() + 6));
    Bytes format2 = good;
    format2[6] = 2;
    fuzz::WriteSeed(dir, "format-version-2", format2);
    Bytes algorithm2 = good;
    algorithm2[7] = 2;
    fuzz::WriteSeed(dir, "algorithm-2", algorithm2);
    Bytes longVersion = good;
    longVersion[64] = 65;
    fuzz::WriteSeed(dir, "version-text-65", longVersion);
    Bytes control = good;
    control[kFixedPart + 1] = '\t';
    fuzz::WriteSeed(dir, "version-text-tab", control);

    PublicKeyFile trustedPublic{"Fuzz release", fx.trusted.publicKey, std::nullopt};
    PrivateKeyFile trustedPrivate{"Fuzz release", fx.trusted};
    fuzz::WriteSeed(
        dir, "keys-trusted",
        Texts({FormatPublicKeyFile(trustedPublic), FormatPrivateKeyFile(trustedPrivate), "require-signature = yes\n"}));
    PublicKeyFile revokedPublic{"Fuzz old release", fx.revoked.publicKey, "2027-05-02 key exposed"};
    std::string crlf;
    for (char c : "# copied from the release notes\n" + FormatPublicKeyFile(revokedPublic)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    fuzz::WriteSeed(dir, "keys-revoked-crlf",
                    Texts({crlf, FormatPrivateKeyFile({"Fuzz old release", fx.revoked}),
                           "# set by the administrator\r\n\trequire-signature=no\r\n"}));
    fuzz::WriteSeed(dir, "keys-refused",
                    Texts({FormatPublicKeyFile(trustedPublic) + "name: again\n",
                           "tolvane-private-key 1\nname: Fuzz release\np256: " + std::string(kTrustedPoint) + "\n",
                           "require-signature = maybe\nrequire-signature = no\n"}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const auto dir = fuzz::SeedDirectory()) {
        WriteSeeds(*dir);
        std::exit(0);
    }
    TheFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckSignatureFile(Bytes(data, data + size));
    CheckTexts(data, size);
    return 0;
}
