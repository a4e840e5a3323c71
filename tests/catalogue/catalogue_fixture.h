// A catalogue folder made in a temporary directory with keys of its own, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "update/catalogue/catalogue_payload.h"
#include "update/catalogue/dsse_envelope.h"
#include "update/catalogue/root_metadata.h"
#include "update/catalogue/text_codes.h"
#include "update/sha256.h"

namespace tolvane::catalogue::test {

inline constexpr int64_t kNow = 1800000000;  // 2027-01-15
inline constexpr int64_t kYear = 365 * 86400;

class CatalogueFolder {
public:
    CatalogueFolder() {
        // A name of its own, made by creating it: test processes run side by side (under Wine
        // with the same seed and addresses), and none may take or remove another's folder.
        std::random_device random;
        do {
            m_folder = std::filesystem::temp_directory_path() /
                       ("tolvane-catalogue-" + std::to_string(random()) + "-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(m_folder));
    }
    ~CatalogueFolder() { std::filesystem::remove_all(m_folder); }

    std::string Path() const { return m_folder.string(); }

    const P256KeyPair& Key(int index) {
        while (m_keys.size() <= static_cast<size_t>(index)) m_keys.push_back(*GenerateP256KeyPair());
        return m_keys[index];
    }
    std::string Id(int index) { return CatalogueKeyId(Key(index).publicKey); }

    RootMetadata Root(uint64_t version, std::vector<int> rootKeys, uint32_t rootThreshold, std::vector<int> catKeys,
                      uint32_t catThreshold, int64_t expires = kNow + kYear) {
        RootMetadata root;
        root.version = version;
        root.expires = expires;
        for (const auto& [keys, role, threshold] :
             {std::tuple{&rootKeys, &root.root, rootThreshold}, std::tuple{&catKeys, &root.catalogue, catThreshold}}) {
            for (int index : *keys) {
                root.keys[Id(index)] = CatalogueKey{"key " + std::to_string(index), Key(index).publicKey};
                role->keyIds.push_back(Id(index));
            }
            role->threshold = threshold;
        }
        return root;
    }

    static std::string Signed(std::string_view type, const std::string& payload,
                              const std::vector<const P256KeyPair*>& by) {
        Envelope envelope{std::string(type), payload, {}};
        for (const P256KeyPair* key : by) EXPECT_TRUE(SignEnvelope(envelope, *key));
        return FormatEnvelope(envelope);
    }

    std::string SignedRoot(const RootMetadata& root, const std::vector<int>& by) {
        std::vector<const P256KeyPair*> keys;
        for (int index : by) keys.push_back(&Key(index));
        return Signed(ROOT_PAYLOAD_TYPE, FormatRoot(root), keys);
    }

    void Write(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories((m_folder / name).parent_path());
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
    }

    // A release whose package and signature are files of the folder.
    Release AddRelease(const std::string& version, std::vector<uint8_t> variants,
                       const std::string& channel = "stable") {
        Release release;
        release.version = version;
        release.parsedVersion = *ParseFirmwareVersion(version);
        release.channel = channel;
        release.date = "2027-01-04";
        release.variants = std::move(variants);
        const std::string package = "package " + version + " " + channel;
        release.package = Listed("fw-" + version + "-" + channel + ".bin", package);
        release.signature = Listed("fw-" + version + "-" + channel + ".bin.sig", "sig of " + package);
        return release;
    }

    ListedFile Listed(const std::string& path, const std::string& bytes) {
        Write(path, bytes);
        Sha256Digest digest{};
        Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
        return ListedFile{path, bytes.size(), HexText(digest.data(), digest.size())};
    }

    void WriteCatalogue(const CataloguePayload& catalogue, const std::vector<int>& by) {
        std::vector<const P256KeyPair*> keys;
        for (int index : by) keys.push_back(&Key(index));
        Write("catalogue.json", Signed(CATALOGUE_PAYLOAD_TYPE, FormatCatalogue(catalogue), keys));
    }

private:
    std::filesystem::path m_folder;
    std::vector<P256KeyPair> m_keys;
};

}  // namespace tolvane::catalogue::test
