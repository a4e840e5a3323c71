#include "cli/request_trace.h"

#include <cstdio>

#include "update/frame_layout.h"

namespace tolvane::cli {

SentRequest ReadRequest(const uint8_t* bytes, uint32_t length) {
    SentRequest request;
    request.stage = RequestStage::Other;
    if (length < FRAME_OVERHEAD || bytes[0] != FRAME_SYNC[0] || bytes[1] != FRAME_SYNC[1]) return request;
    const uint32_t payloadLength = (uint32_t{bytes[4]} << 8) | bytes[5];
    if (payloadLength + FRAME_OVERHEAD > length) return request;
    const uint8_t* payload = bytes + FRAME_HEADER_SIZE;
    switch (bytes[3]) {
    case FRAME_CONTROL:
        if (payloadLength >= 1 && payload[0] == CONTROL_IDENTIFY) {
            request.stage = RequestStage::Identify;
        } else if (payloadLength >= 2 && payload[0] == CONTROL_STAGE) {
            if (payload[1] == STAGE_BEGIN) request.stage = RequestStage::Begin;
            if (payload[1] == STAGE_END) request.stage = RequestStage::End;
            if (payload[1] == STAGE_VERIFY) request.stage = RequestStage::Verify;
        }
        break;
    case FRAME_REGION_HEADER:
        request.stage = RequestStage::RegionHeader;
        break;
    case FRAME_REGION_DATA:
        if (payloadLength >= REGION_DATA_FIELDS) {
            request.stage = RequestStage::RegionData;
            request.address = GetBE32(payload);
            request.length = GetBE32(payload + 4);
        }
        break;
    default:
        break;
    }
    return request;
}

std::string DescribeRequest(const SentRequest& request) {
    switch (request.stage) {
    case RequestStage::None: return {};
    case RequestStage::Identify: return "the identify request";
    case RequestStage::Begin: return "the begin request";
    case RequestStage::RegionHeader: return "a region header";
    case RequestStage::RegionData: {
        char text[64];
        std::snprintf(text, sizeof text, "the data frame for 0x%08X (%u bytes)", request.address, request.length);
        return text;
    }
    case RequestStage::End: return "the end request";
    case RequestStage::Verify: return "the verify request";
    case RequestStage::Other: break;
    }
    return "a frame";
}

const char* StageName(RequestStage stage) {
    switch (stage) {
    case RequestStage::None: return "opening";
    case RequestStage::Identify: return "identify";
    case RequestStage::Begin: return "begin";
    case RequestStage::RegionHeader: return "header";
    case RequestStage::RegionData: return "data";
    case RequestStage::End: return "end";
    case RequestStage::Verify: return "verify";
    case RequestStage::Other: break;
    }
    return "sending";
}

uint32_t RequestTrace::WriteFrame(const uint8_t* bytes, uint32_t length, uint32_t waitMs) {
    const SentRequest request = ReadRequest(bytes, length);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_last = request;
    }
    return m_port.WriteFrame(bytes, length, waitMs);
}

SentRequest RequestTrace::LastRequest() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last;
}

}  // namespace tolvane::cli
