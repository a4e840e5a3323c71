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
#include "update/md5.h"

namespace tolvane {

enum class RequestStage { None, Identify, Begin, RegionHeader, RegionData, End, Verify };

struct SentRequest {
    RequestStage stage = RequestStage::None;
    uint32_t address = 0;  // a data frame's target address
    uint32_t length = 0;   // ... and its data length

    bool operator==(const SentRequest&) const = default;
};

// The block stage's retry budget, spent when a pause was due: every request had been
// answered, and the pauses the regions cost took what resends and refusals had left.
struct PauseBudgetSpent {
    uint32_t regionsNamed = 0;  // regions the device had named when the budget ran out
    uint32_t pauses = 0;        // units the pauses took
    uint32_t resends = 0;       // units resends and refusals took
};

// What ended a run, as the worker judged it where it decided the code. Each code a device or a
// line can cause has its own reasons here, so an explanation never has to guess.
enum class RunFault {
    None,
    PortNotOpened,        // the port did not open (OpenError says why)
    PackageUnreadable,    // the package could not be read when the run needed it
    NoMemory,             // no buffer for the package
    FrameNotTaken,        // a frame was not written whole
    NoReply,              // a reply did not come within its wait, with no retries left
    IdentityLength,       // an identity reply of another length than 129
    IdentityStatus,       // an identity reply whose status is not 0
    StatusLength,         // a status reply of another length than 32
    UnexpectedKind,       // a successful block reply of a kind that answers no block frame
    Refused,              // the request refused with a nonzero status, with no retries left
    WrongEcho,            // a data acknowledgement that echoed another address, with no retries left
    VerifyPortGone,       // after a refused verify the port did not open again
    VerifyRestartsSpent,  // verify refused again after every reopen a run allows
    SignatureRefused,     // the package's signature was refused
    ImageTooSmall,        // the device's part of the package holds no region header and data
    RegionOverrun,        // the region the device named runs past the end of the image
    DigestDiffers,        // the device's MD5 of a region is not the package's
    DigestUnavailable,    // the package's MD5 of a region could not be computed
    ShortAfterRegion,     // too few bytes after a whole region for another region header
    RegionsRefused,       // the device's image has more regions than one update sends (regionsRefused)
};

// What the device answered in the reply that decided the result, where one did.
struct DeviceReply {
    uint16_t length = 0;        // the reply's payload length
    uint8_t status = 0;         // its status byte
    uint8_t kind = 0;           // a status reply's kind byte
    uint32_t address = 0;       // the region address it named, or the address a data reply echoed
    uint32_t regionLength = 0;  // the region length it named
    Md5Digest deviceDigest{};   // the MD5 the device reported for the region
    Md5Digest packageDigest{};  // ... and the package's MD5 of the same bytes
};

struct RunOutcome {
    int32_t code = 0;
    RunFault fault = RunFault::None;
    DeviceReply reply;
    // How often the request the run ended on was written, and how often the device refused it
    // or (data frames) acknowledged another address.
    uint32_t sends = 0;
    uint32_t refusals = 0;
    uint32_t wrongEchoes = 0;
    // Where the image stood: bytes in the device's part of the package (0 before it was read),
    // and the regions the device had named, the one the run ended in among them.
    uint32_t imageSize = 0;
    uint32_t imageOffset = 0;
    uint32_t regionsNamed = 0;
    // The variant of this run's identity reply; VARIANT_ANY (0xFF) before one came.
    uint8_t deviceVariant = 0xFF;
    // Why the port did not open (PortNotOpened, VerifyPortGone).
    OpenError open;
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

// "the identify request", "the data frame for 0x08000400 (512 bytes)"; empty for None.
std::string DescribeRequest(const SentRequest& request);

// The stage a request belongs to, in a word for a line of progress: "identify", "data" ...
const char* StageName(RequestStage stage);

}  // namespace tolvane
