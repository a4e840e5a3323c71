#include "update/catalogue/dsse_envelope.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "update/catalogue/text_codes.h"
#include "update/sha256.h"

namespace tolvane::catalogue {

using nlohmann::json;

std::string PreAuthEncoding(std::string_view payloadType, std::string_view payload) {
    std::string pae = "DSSEv1 ";
    pae += std::to_string(payloadType.size());
    pae += ' ';
    pae += payloadType;
    pae += ' ';
    pae += std::to_string(payload.size());
    pae += ' ';
    pae += payload;
    return pae;
}

std::optional<Envelope> ParseEnvelope(std::string_view text, std::string& error) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "it is not a JSON object";
        return std::nullopt;
    }
    const auto type = document.find("payloadType");
    const auto payload = document.find("payload");
    const auto signatures = document.find("signatures");
    if (type == document.end() || !type->is_string() || payload == document.end() || !payload->is_string() ||
        signatures == document.end() || !signatures->is_array()) {
        error = "it is not a signed envelope (payloadType, payload and signatures)";
        return std::nullopt;
    }
    Envelope envelope;
    envelope.payloadType = type->get<std::string>();
    const auto bytes = ParseBase64(payload->get<std::string>());
    if (!bytes) {
        error = "its payload is not base64";
        return std::nullopt;
    }
    envelope.payload.assign(bytes->begin(), bytes->end());
    if (signatures->size() > ENVELOPE_SIGNATURE_LIMIT) {
        error = "it carries more than " + std::to_string(ENVELOPE_SIGNATURE_LIMIT) + " signatures";
        return std::nullopt;
    }
    for (const json& entry : *signatures) {
        const auto keyId = entry.is_object() ? entry.find("keyid") : entry.end();
        const auto sig = entry.is_object() ? entry.find("sig") : entry.end();
        if (!entry.is_object() || keyId == entry.end() || !keyId->is_string() || sig == entry.end() ||
            !sig->is_string()) {
            error = "a signature lacks its keyid or sig";
            return std::nullopt;
        }
        const auto raw = ParseBase64(sig->get<std::string>());
        if (!raw || raw->size() != 64) {
            error = "a signature is not 64 bytes of base64 (r and s)";
            return std::nullopt;
        }
        EnvelopeSignature signature;
        signature.keyId = keyId->get<std::string>();
        std::copy(raw->begin(), raw->end(), signature.signature.begin());
        envelope.signatures.push_back(std::move(signature));
    }
    return envelope;
}

std::string FormatEnvelope(const Envelope& envelope) {
    json signatures = json::array();
    for (const EnvelopeSignature& signature : envelope.signatures) {
        signatures.push_back(
            {{"keyid", signature.keyId}, {"sig", Base64Text(signature.signature.data(), signature.signature.size())}});
    }
    const json document = {
        {"payloadType", envelope.payloadType},
        {"payload", Base64Text(reinterpret_cast<const uint8_t*>(envelope.payload.data()), envelope.payload.size())},
        {"signatures", signatures}};
    return document.dump(2) + "\n";
}

std::string CatalogueKeyId(const P256PublicKey& key) {
    Sha256Digest digest{};
    if (!Sha256Of(key.data(), key.size(), digest)) return {};
    return HexText(digest.data(), digest.size());
}

bool SignEnvelope(Envelope& envelope, const P256KeyPair& key) {
    const std::string pae = PreAuthEncoding(envelope.payloadType, envelope.payload);
    const auto signature = SignP256(key, reinterpret_cast<const uint8_t*>(pae.data()), pae.size());
    const std::string keyId = CatalogueKeyId(key.publicKey);
    if (!signature || keyId.empty()) return false;
    std::erase_if(envelope.signatures, [&](const EnvelopeSignature& s) { return s.keyId == keyId; });
    envelope.signatures.push_back({keyId, *signature});
    return true;
}

}  // namespace tolvane::catalogue
