#include "update/run_outcome.h"

#include <cstdio>

namespace tolvane {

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
    }
    return {};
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
    }
    return "sending";
}

}  // namespace tolvane
