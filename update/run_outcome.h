// What the worker hands its host with a run's result, beside the code: the request it was on,
// what the port said of its last failure, and, when the block stage's retries ran out in a
// pause rather than on a silent device, how they were spent. Front ends read these facts
// instead of guessing them from the line, and tell a person why the run ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "serial/serial_channel.h"

namespace tolvane {

struct ProgressReport;

enum class RequestStage { None, Identify, Begin, RegionHeader, RegionData, End, Verify };

struct SentRequest {
    RequestStage stage = RequestStage::None;
    uint32_t address = 0;  // a data frame's target address
    uint32_t length = 0;   // ... and its data length
};

// The block stage's retry budget, spent when a pause was due: every request had been
// answered, and the pauses the regions cost took what resends and refusals had left.
struct PauseBudgetSpent {
    uint32_t regionsNamed = 0;  // regions the device had named when the budget ran out
    uint32_t pauses = 0;        // units the pauses took
    uint32_t resends = 0;       // units resends and refusals took
};

struct RunOutcome {
    int32_t code = 0;
    // The last request the worker wrote or tried to write in the run; None before the first.
    // A run that ended with "Communication Error" ended while sending it, one that ended with
    // "Communication Timeout" while waiting for its reply.
    SentRequest lastRequest;
    // Why the port failed, when a read or write failed.
    LineError line;
    std::optional<PauseBudgetSpent> pauseBudget;
    // The package was refused before the device was asked to begin because the image for the
    // device's variant has this many regions, more than one update sends.
    std::optional<size_t> regionsRefused;
};

// "the image has 7 regions; one update can send at most five"; "more than five regions" when
// the count is not known.
std::string TooManyRegions(std::optional<size_t> regions);

// Why a package was refused for its regions (RunOutcome::regionsRefused), without a final
// full stop: "fw.bin was not sent: the image has 6 regions; one update can send at most five
// (tolvane-flash --allow-more-regions sends it anyway)".
std::string DescribeRegionsRefused(const std::string& source, size_t regions);

// "the identify request", "the data frame for 0x08000400 (512 bytes)"; empty for None.
std::string DescribeRequest(const SentRequest& request);

// The stage a request belongs to, in a word for a line of progress: "identify", "data" ...
const char* StageName(RequestStage stage);

// The port's failure in words: "the port went away (device unplugged?)"; empty without one.
std::string DescribeLineFailure(const LineError& line);

// Why a run that ended with "Communication Error" or "Communication Timeout" ended, in one
// sentence without a final full stop: what the port said, the request it was on, and how far
// the image had come. `regionsInImage` is the image's region count where the host could read
// it (a run that ran out of retries in a pause says how many regions the image has). Empty
// for other results.
std::string DescribeCommunicationFailure(const RunOutcome& outcome, const ProgressReport& progress,
                                         std::optional<size_t> regionsInImage);

}  // namespace tolvane
