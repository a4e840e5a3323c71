#include "update/device/device_model.h"

#include <algorithm>
#include <cstring>

namespace tolvane::sim {

namespace {
constexpr char kIdentityName[] = "Quarnel Debug Probe";
constexpr uint8_t kFirmwareVersion[4] = {1, 4, 0, 0};
}  // namespace

DeviceModel::DeviceModel(uint8_t variant, uint32_t flashSize)
    : m_variant(variant), m_flash(flashSize, 0xFF), m_receiveBuffer(RECEIVE_CAPACITY) {
    m_receiver.SetBuffer(m_receiveBuffer.data(), RECEIVE_CAPACITY);
    m_receiver.SetHandler(
        [this](int type, const uint8_t* payload, uint16_t length) { OnFrame(type, payload, length); });
}

bool DeviceModel::Take(uint32_t& count) {
    if (count == 0 || !Armed()) return false;
    --count;
    return true;
}

void DeviceModel::Receive(const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const auto chunk = static_cast<uint16_t>(std::min<size_t>(count, 0xFFFF));
        m_receiver.Feed(bytes, chunk);
        bytes += chunk;
        count -= chunk;
    }
}

std::vector<uint8_t> DeviceModel::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(m_output);
    return out;
}

bool DeviceModel::TakeRestartRequest() {
    const bool requested = m_restartRequested;
    m_restartRequested = false;
    return requested;
}

void DeviceModel::OnFrame(int type, const uint8_t* payload, uint16_t length) {
    ++m_stats.framesReceived;
    if (m_faults.silent && Armed()) return;
    switch (type) {
    case FRAME_CONTROL: OnControl(payload, length); break;
    case FRAME_REGION_HEADER: OnRegionHeader(payload, length); break;
    case FRAME_REGION_DATA: OnRegionData(payload, length); break;
    default: break;  // not a request this device knows
    }
}

void DeviceModel::OnControl(const uint8_t* payload, uint16_t length) {
    if (length == 1 && payload[0] == CONTROL_IDENTIFY) {
        ++m_stats.identifies;
        SendIdentity();
        return;
    }
    if (length != 2 || payload[0] != CONTROL_STAGE) return;
    switch (payload[1]) {
    case STAGE_BEGIN:
        ++m_stats.begins;
        if (Take(m_faults.refuseBegin)) return SendStatus(STATUS_REFUSED);
        m_session = true;
        m_ended = false;
        m_verified = false;
        m_regions.clear();
        return SendStatus(STATUS_OK);
    case STAGE_END:
        ++m_stats.ends;
        if (Take(m_faults.refuseEnd)) return SendStatus(STATUS_REFUSED);
        if (!m_session) return SendStatus(STATUS_NO_SESSION);
        if (!RegionsComplete()) return SendStatus(STATUS_INCOMPLETE);
        m_ended = true;
        return SendStatus(STATUS_OK);
    case STAGE_VERIFY:
        ++m_stats.verifies;
        if (Take(m_faults.restartOnVerify)) {
            m_restartRequested = true;
            return SendStatus(STATUS_RESTARTING);
        }
        if (Take(m_faults.refuseVerify)) return SendStatus(STATUS_REFUSED);
        m_verified = m_ended && FlashMatches();
        if (m_verified) ++m_stats.verifiedOk;
        return SendStatus(m_verified ? STATUS_OK : STATUS_MISMATCH);
    default: return;
    }
}

void DeviceModel::OnRegionHeader(const uint8_t* payload, uint16_t length) {
    ++m_stats.headers;
    if (Take(m_faults.refuseBlock)) return SendStatus(STATUS_REFUSED, REPLY_KIND_REGION_HEADER);
    if (!m_session || m_ended) return SendStatus(STATUS_NO_SESSION, REPLY_KIND_REGION_HEADER);
    const auto header = length == REGION_HEADER_SIZE ? tools::DecodeRegionHeader(payload) : std::nullopt;
    const uint64_t flashEnd = uint64_t{FLASH_BASE} + m_flash.size();
    if (!header || header->address < FLASH_BASE || uint64_t{header->address} + header->length > flashEnd) {
        return SendStatus(STATUS_BAD_HEADER, REPLY_KIND_REGION_HEADER);
    }
    // A header sent again before any of its data (the reply was lost) names the same region.
    const bool repeat = !m_regions.empty() && m_regions.back().received == 0 &&
                        std::memcmp(&m_regions.back().header.digest, &header->digest, 16) == 0 &&
                        m_regions.back().header.address == header->address &&
                        m_regions.back().header.length == header->length;
    if (!repeat) m_regions.push_back(RegionState{*header, 0});
    Md5Digest digest = header->digest;
    if (Take(m_faults.wrongDigest)) digest[0] ^= 0x01;
    SendStatus(STATUS_OK, REPLY_KIND_REGION_HEADER, header->address, header->length, digest.data());
}

void DeviceModel::OnRegionData(const uint8_t* payload, uint16_t length) {
    ++m_stats.dataFrames;
    if (length < REGION_DATA_FIELDS) return;
    const uint32_t address = GetBE32(payload);
    const uint32_t dataLength = GetBE32(payload + 4);
    if (Take(m_faults.refuseBlock)) return SendStatus(STATUS_REFUSED, REPLY_KIND_REGION_DATA, address);
    if (!m_session || m_ended || m_regions.empty())
        return SendStatus(STATUS_NO_SESSION, REPLY_KIND_REGION_DATA, address);
    RegionState& region = m_regions.back();
    const uint64_t offset = uint64_t{address} - region.header.address;
    const bool fits = address >= region.header.address && dataLength == uint32_t{length} - REGION_DATA_FIELDS &&
                      offset <= region.received && offset + dataLength <= region.header.length;
    if (!fits) return SendStatus(STATUS_BAD_DATA, REPLY_KIND_REGION_DATA, address);
    std::memcpy(m_flash.data() + (address - FLASH_BASE), payload + REGION_DATA_FIELDS, dataLength);
    region.received = std::max<uint32_t>(region.received, static_cast<uint32_t>(offset + dataLength));
    m_stats.dataBytes += dataLength;
    const uint32_t echoed = Take(m_faults.wrongEcho) ? address ^ 0x80000000u : address;
    SendStatus(STATUS_OK, REPLY_KIND_REGION_DATA, echoed);
}

bool DeviceModel::RegionsComplete() const {
    if (m_regions.empty()) return false;
    return std::all_of(m_regions.begin(), m_regions.end(),
                       [](const RegionState& r) { return r.received == r.header.length; });
}

bool DeviceModel::FlashMatches() const {
    if (!RegionsComplete()) return false;
    for (const RegionState& region : m_regions) {
        Md5Digest digest{};
        if (!Md5(m_flash.data() + (region.header.address - FLASH_BASE), region.header.length, digest) ||
            digest != region.header.digest) {
            return false;
        }
    }
    return true;
}

tools::Bytes DeviceModel::WrittenData() const {
    tools::Bytes out;
    for (const RegionState& region : m_regions) {
        const auto* start = m_flash.data() + (region.header.address - FLASH_BASE);
        out.insert(out.end(), start, start + region.header.length);
    }
    return out;
}

std::string DeviceModel::CompareFlash(const tools::Bytes& image) const {
    size_t offset = 0;
    size_t index = 0;
    while (offset < image.size()) {
        const std::string where = "region " + std::to_string(index);
        if (image.size() - offset < REGION_HEADER_SIZE) return "image ends inside a region header";
        const auto header = tools::DecodeRegionHeader(image.data() + offset);
        if (!header) return where + ": no region header in the image";
        offset += REGION_HEADER_SIZE;
        if (image.size() - offset < header->length) return where + ": runs past the end of the image";
        if (index >= m_regions.size()) return where + ": never received";
        const tools::RegionHeader& got = m_regions[index].header;
        if (got.address != header->address || got.length != header->length)
            return where + ": received at another address or length";
        if (m_regions[index].received != header->length) return where + ": incomplete";
        const uint64_t flashEnd = uint64_t{FLASH_BASE} + m_flash.size();
        if (header->address < FLASH_BASE || uint64_t{header->address} + header->length > flashEnd)
            return where + ": outside the flash";
        const uint8_t* flash = m_flash.data() + (header->address - FLASH_BASE);
        for (uint32_t i = 0; i < header->length; ++i) {
            if (flash[i] != image[offset + i]) return where + ": byte " + std::to_string(i) + " differs";
        }
        offset += header->length;
        ++index;
    }
    if (index != m_regions.size())
        return "received " + std::to_string(m_regions.size()) + " regions, the image has " + std::to_string(index);
    if (index == 0) return "no regions";
    return {};
}

void DeviceModel::SendIdentity() {
    uint8_t payload[IDENTITY_REPLY_LENGTH] = {};
    payload[0] = 0;
    std::memcpy(payload + 1, kIdentityName, sizeof kIdentityName - 1);
    std::memcpy(payload + 33, kFirmwareVersion, sizeof kFirmwareVersion);
    payload[IDENTITY_VARIANT_OFFSET] = m_variant;
    const uint16_t length = Take(m_faults.wrongLength) ? IDENTITY_REPLY_LENGTH - 1 : IDENTITY_REPLY_LENGTH;
    SendFrame(FRAME_CONTROL, payload, length);
}

void DeviceModel::SendStatus(uint8_t status, uint8_t kind, uint32_t address, uint32_t length, const uint8_t* digest) {
    uint8_t payload[STATUS_REPLY_LENGTH] = {};
    payload[STATUS_OFFSET_STATUS] = status;
    payload[STATUS_OFFSET_KIND] = kind;
    PutBE32(payload + STATUS_OFFSET_ADDRESS, address);
    PutBE32(payload + STATUS_OFFSET_LENGTH, length);
    if (digest != nullptr) std::memcpy(payload + STATUS_OFFSET_DIGEST, digest, 16);
    const uint16_t replyLength = Take(m_faults.wrongLength) ? STATUS_REPLY_LENGTH - 1 : STATUS_REPLY_LENGTH;
    SendFrame(FRAME_STATUS, payload, replyLength);
}

void DeviceModel::SendFrame(uint8_t type, const uint8_t* payload, uint16_t length) {
    uint8_t frame[IDENTITY_REPLY_LENGTH + FRAME_OVERHEAD];
    std::memcpy(frame + FRAME_HEADER_SIZE, payload, length);
    const size_t size = SealFrame(frame, m_sequence++, type, length);
    m_output.insert(m_output.end(), frame, frame + size);
}

}  // namespace tolvane::sim
