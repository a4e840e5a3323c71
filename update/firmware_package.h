// The package a front end chose, read once: its bytes (shared, never changed), their SHA-256,
// the signature file read with them and the verdict on it, the container's sections per
// variant and how many regions each variant's image has. Every run of that front end sends
// exactly these bytes, and every record and cause speaks of them: nothing reads the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update/package.h"
#include "update/signature/package_signature.h"
#include "update/update_result.h"

namespace tolvane {

class FirmwarePackage {
public:
    // The package from bytes already read; `sourceName` names it to people (its path, or the
    // file name the page was handed). Nothing, with the reason in `error` (and the result in
    // `code`), when the bytes are more than a package may hold or SHA-256 cannot be taken.
    static std::optional<FirmwarePackage> FromBytes(std::string sourceName, std::vector<uint8_t> bytes,
                                                    UpdateResult& code, std::string& error);

    // The same bytes with the signature file read beside them and the verdict under `policy`.
    FirmwarePackage Judged(SignatureInput signatureFile, const SignaturePolicy& policy) const;

    const std::string& SourceName() const { return m_sourceName; }
    std::span<const uint8_t> Bytes() const { return *m_bytes; }
    const uint8_t* Data() const { return m_bytes->data(); }
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes->size()); }
    // Lowercase hex.
    const std::string& Sha256() const { return m_sha256; }

    // The signature file as read with the package (Absent until judged) and the verdict on it
    // (nothing until judged).
    const SignatureInput& SignatureFile() const { return m_signatureFile; }
    const std::optional<SignatureVerdict>& Signature() const { return m_signature; }

    // A container's header checks pass: the worker sends a device the sections for its variant.
    bool IsContainer() const { return m_container; }
    // The container's table, in order; empty for an image.
    const std::vector<SectionEntry>& Sections() const { return m_sections; }
    // The variants the sections are for, each once, in table order.
    std::vector<uint8_t> Variants() const;
    // How many regions a device of `variant` is sent, when what it is sent reads as the image
    // format: every region header parses and the regions fill it exactly. Nothing otherwise.
    std::optional<size_t> RegionsFor(uint8_t variant) const;

private:
    FirmwarePackage() = default;

    std::string m_sourceName;
    std::shared_ptr<const std::vector<uint8_t>> m_bytes;
    std::string m_sha256;
    SignatureInput m_signatureFile;
    std::optional<SignatureVerdict> m_signature;
    bool m_container = false;
    std::vector<SectionEntry> m_sections;
};

// A package file read once and judged: the package, or the result and the reason to refuse
// it with (the reason without the file's name).
struct FirmwarePackageRead {
    std::optional<FirmwarePackage> package;
    UpdateResult code = UPDATE_SUCCESS;
    std::string reason;
};

// Reads the file at `path` (update/package_file.h: a regular file, size judged first) and the
// signature file beside it, and judges it under `policy`. Native front ends only.
FirmwarePackageRead ReadFirmwarePackage(const std::string& path, const SignaturePolicy& policy);
// The same without judging the signature yet (a front end that makes its policy later).
FirmwarePackageRead ReadFirmwarePackageBytes(const std::string& path);

// "0x01", "any" for 0xFF.
std::string VariantName(uint8_t variant);

}  // namespace tolvane
