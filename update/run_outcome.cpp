#include "update/run_outcome.h"

#include <cstdio>

#include "update/update_result.h"
#include "update/update_worker.h"
#include "update/worker_host.h"

namespace tolvane {

namespace {

std::string Where(const ProgressReport& progress) {
    if (progress.imageSize == 0) return "before any of the image was acknowledged";
    return "after " + std::to_string(progress.imageOffset) + " of " + std::to_string(progress.imageSize) +
           " image bytes were acknowledged";
}

std::string Plural(uint32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string DescribePauseBudget(const PauseBudgetSpent& spent, std::optional<size_t> regionsInImage) {
    const bool tooMany = regionsInImage && *regionsInImage > MAX_REGIONS_PER_UPDATE;
    // With nothing resent, the budget lasts exactly five regions: the image holds more.
    if (tooMany || spent.resends == 0) return TooManyRegions(tooMany ? regionsInImage : std::nullopt);
    const uint32_t regions = regionsInImage ? static_cast<uint32_t>(*regionsInImage) : spent.regionsNamed;
    std::string text = "the device answered every request, but the pauses of " +
                       Plural(regions, "region", "regions") + " and " + Plural(spent.resends, "frame", "frames") +
                       " sent again used up the " + std::to_string(BLOCK_RETRY_BUDGET) + " retries of one update";
    if (regions == MAX_REGIONS_PER_UPDATE) text += "; five regions leave no room for a resend";
    return text;
}

}  // namespace

std::string TooManyRegions(std::optional<size_t> regions) {
    const std::string count = regions ? std::to_string(*regions) + " regions" : "more than five regions";
    return "the image has " + count + "; one update can send at most five";
}

std::string DescribeRegionsRefused(const std::string& source, size_t regions) {
    return source + " was not sent: " + TooManyRegions(regions) +
           " (tolvane-flash --allow-more-regions sends it anyway)";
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

std::string DescribeLineFailure(const LineError& line) {
    switch (line.fault) {
    case LineFault::None: return {};
    case LineFault::Gone: return "the port went away (device unplugged?)";
    case LineFault::Refused: return "the driver refused to read or write the port (" + line.text + ")";
    case LineFault::IoError: return "the port failed (" + line.text + ")";
    }
    return {};
}

std::string DescribeCommunicationFailure(const RunOutcome& outcome, const ProgressReport& progress,
                                         std::optional<size_t> regionsInImage) {
    if (outcome.code != UPDATE_ERR_COMM && outcome.code != UPDATE_ERR_TIMEOUT) return {};
    if (outcome.pauseBudget) return DescribePauseBudget(*outcome.pauseBudget, regionsInImage);
    const std::string request = DescribeRequest(outcome.lastRequest);
    const std::string line = DescribeLineFailure(outcome.line);
    if (!line.empty()) {
        if (request.empty()) return line + ", " + Where(progress);
        const bool sending = outcome.code == UPDATE_ERR_COMM;
        return line + (sending ? " while sending " : " while waiting for the reply to ") + request + ", " + Where(progress);
    }
    if (outcome.code == UPDATE_ERR_COMM) {
        if (request.empty()) return "a frame was not taken by the port in time, " + Where(progress);
        return "the port did not take " + request + " in time, " + Where(progress);
    }
    return "the device stopped answering" + (request.empty() ? "" : " " + request) + ", " + Where(progress);
}

}  // namespace tolvane
