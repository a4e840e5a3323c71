// Signed metadata in the DSSE envelope form: a payload type, the payload in base64, and
// signatures over the pre-authentication encoding (PAE) of the two, so a signature never
// covers bytes that could be read as another type of metadata.
//
//   {"payloadType": "application/vnd.tolvane.root+json",
//    "payload": "<base64>",
//    "signatures": [{"keyid": "<64 hex digits>", "sig": "<base64 of r||s>"}]}
//
// Each signature is ECDSA P-256 with SHA-256 over
//   PAE = "DSSEv1" SP LEN(type) SP type SP LEN(payload) SP payload
// where LEN is the byte count in ASCII decimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature/ecdsa_p256.h"

namespace tolvane::catalogue {

inline constexpr std::string_view ROOT_PAYLOAD_TYPE = "application/vnd.tolvane.root+json";
inline constexpr std::string_view CATALOGUE_PAYLOAD_TYPE = "application/vnd.tolvane.catalogue+json";
inline constexpr size_t ENVELOPE_SIGNATURE_LIMIT = 64;  // more signatures are not metadata of ours

struct EnvelopeSignature {
    std::string keyId;  // 64 lowercase hex digits: the SHA-256 of the signer's public point
    P256Signature signature{};
};

struct Envelope {
    std::string payloadType;
    std::string payload;  // the payload's bytes (decoded)
    std::vector<EnvelopeSignature> signatures;
};

std::string PreAuthEncoding(std::string_view payloadType, std::string_view payload);

// Nothing, with the reason in `error`, unless `text` is such an envelope.
std::optional<Envelope> ParseEnvelope(std::string_view text, std::string& error);
std::string FormatEnvelope(const Envelope& envelope);

// A key's id in the metadata: the whole SHA-256 of its uncompressed public point, in hex.
std::string CatalogueKeyId(const P256PublicKey& key);

// Adds (or replaces) the signature of `key` over the envelope's PAE; false if the platform's
// cryptography failed.
bool SignEnvelope(Envelope& envelope, const P256KeyPair& key);

}  // namespace tolvane::catalogue
