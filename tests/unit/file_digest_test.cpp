#include "cli/station/file_digest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "unit_support.h"

namespace tolvane::cli {
namespace {

using unit::Bytes;
using unit::ScratchDir;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes that repeat every 251, so no read of a power-of-two size lines up with the pattern.
Bytes Pattern(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

TEST(FileSha256, KnownDigests) {
    struct Case {
        std::string name;
        Bytes content;
        std::string sha256;  // from sha256sum
    };
    const std::vector<Case> cases = {
        {"Empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"Abc", Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"TwoBlocks", Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"OneMebibyte", Pattern(1 << 20), "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769"},
        {"OneMebibyteAndOne", Pattern((1 << 20) + 1),
         "5769f52bc3eef28afa39c6fc68cadb7d0bd69812ae3a3d71452f519ec3c7aa56"},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto digest = FileSha256(dir.WriteFile(c.name, c.content), error);
        ASSERT_TRUE(digest.has_value()) << error;
        EXPECT_EQ(digest->sha256, c.sha256);
        EXPECT_EQ(digest->size, c.content.size());
    }
}

TEST(FileSha256, NamesThePathAndTheSystemsReason) {
    ScratchDir dir;
    ASSERT_TRUE(dir.Valid());
    std::filesystem::create_directory(dir.Path("folder"));
    struct Case {
        std::string path;
        int error;
    };
    const std::vector<Case> cases = {{dir.Path("missing.qnupg"), ENOENT}, {dir.Path("folder"), EISDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(FileSha256(c.path, error), std::nullopt);
        EXPECT_EQ(error, "cannot read " + c.path + ": " + std::strerror(c.error));
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    const Bytes whole = Pattern(1000);
    Sha256Digest once{};
    Sha256Digest pieces{};
    Sha256 oneCall;
    ASSERT_TRUE(oneCall.Update(whole.data(), whole.size()));
    ASSERT_TRUE(oneCall.Finish(once));
    // Uneven pieces across the 64-byte block edges, an empty one among them.
    Sha256 inPieces;
    const size_t edges[] = {0, 1, 1, 63, 64, 129, 500, 1000};
    for (size_t i = 0; i + 1 < std::size(edges); ++i) {
        ASSERT_TRUE(inPieces.Update(whole.data() + edges[i], edges[i + 1] - edges[i]));
    }
    ASSERT_TRUE(inPieces.Finish(pieces));
    EXPECT_EQ(HexText(pieces.data(), pieces.size()), HexText(once.data(), once.size()));
}

TEST(Sha256, TakesNothingOnceFinished) {
    Sha256 hash;
    Sha256Digest digest{};
    ASSERT_TRUE(hash.Finish(digest));
    const uint8_t byte = 0;
    EXPECT_FALSE(hash.Update(&byte, 1));
    EXPECT_FALSE(hash.Finish(digest));
    EXPECT_EQ(digest, Sha256Digest{});
}

}  // namespace
}  // namespace tolvane::cli
