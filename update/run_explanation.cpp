#include "update/run_explanation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "update/frame_layout.h"
#include "update/image_regions.h"
#include "update/update_result.h"
#include "update/update_worker.h"

namespace tolvane {

namespace {

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string DigestText(const Md5Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Times(uint32_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

std::string Bytes(uint32_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string PackageName(const PackageFacts& package) { return package.name.empty() ? "the package" : package.name; }

// The request a reply came for, as the explanation names it: region headers by their region.
std::string RequestNamed(const RunOutcome& outcome) {
    if (outcome.lastRequest.stage == RequestStage::RegionHeader) {
        return "the header of region " + std::to_string(outcome.regionsNamed + 1);
    }
    const std::string request = DescribeRequest(outcome.lastRequest);
    return request.empty() ? "the first request" : request;
}

constexpr char kCheckDevice[] = "check that the device on this port is a Quarnel device and restart it";
constexpr char kCheckPackage[] = "check the package with tolvane-mkimage info";

std::string Refused(const RunOutcome& outcome) {
    const RequestStage stage = outcome.lastRequest.stage;
    std::string text = "the device refused " + RequestNamed(outcome) + " " + Times(outcome.refusals) + " (status " +
                       std::to_string(outcome.reply.status);
    // A refused block frame answers with a kind; one other than its own decides the code.
    const bool block = stage == RequestStage::RegionHeader || stage == RequestStage::RegionData;
    const uint8_t ownKind = stage == RequestStage::RegionHeader ? REPLY_KIND_REGION_HEADER : REPLY_KIND_REGION_DATA;
    if (block && outcome.reply.kind != ownKind) text += ", kind " + std::to_string(outcome.reply.kind);
    text += ")";
    if (outcome.wrongEchoes > 0) text += " and acknowledged it with another address " + Times(outcome.wrongEchoes);
    if (outcome.sends > outcome.refusals + outcome.wrongEchoes) text += "; it was sent " + Times(outcome.sends);
    switch (stage) {
    case RequestStage::Begin: return text + ": it did not start an update; restart the device and try again";
    case RequestStage::End:
        return text + ", after all " + Bytes(outcome.imageSize) +
               " of the image were acknowledged: the device did not take the update as complete; update it again";
    case RequestStage::Verify: return text + ": the device did not confirm what it was sent; update it again";
    case RequestStage::RegionHeader:
        return text + ": the device does not accept this region; check that the package is meant for this device";
    case RequestStage::RegionData: return text + ": the device did not write this data; update it again";
    default: return text;
    }
}

std::string WrongEcho(const RunOutcome& outcome) {
    std::string text = "the device acknowledged " + RequestNamed(outcome) + " with the address " +
                       Hex32(outcome.reply.address) + " " + Times(outcome.wrongEchoes);
    if (outcome.refusals > 0) text += " and refused it " + Times(outcome.refusals);
    return text + ": its acknowledgements do not match the frames sent; " + kCheckDevice;
}

std::string ImageTooSmall(const RunOutcome& outcome, const PackageFacts& package) {
    const uint8_t variant = outcome.deviceVariant;
    const auto& variants = package.variants;
    const bool held = std::find(variants.begin(), variants.end(), variant) != variants.end() ||
                      std::find(variants.begin(), variants.end(), VARIANT_ANY) != variants.end();
    if (!variants.empty() && variant != VARIANT_ANY && !held) {
        return PackageName(package) + " holds sections for variants " + VariantNames(variants) +
               "; the device is variant " + VariantName(variant);
    }
    if (!variants.empty() && outcome.imageSize == 0) {
        return "the sections of " + PackageName(package) + " run past the end of the file; " + kCheckPackage;
    }
    const std::string part = variants.empty()
                                 ? PackageName(package)
                                 : "the sections of " + PackageName(package) + " for variant " + VariantName(variant);
    return part + " hold" + (variants.empty() ? "s " : " ") + Bytes(outcome.imageSize) +
           ", not enough for a region header (256 bytes) and its data; " + kCheckPackage;
}

std::string RegionNamed(const RunOutcome& outcome) {
    return "region " + std::to_string(outcome.regionsNamed) + " (" + Bytes(outcome.reply.regionLength) + " at " +
           Hex32(outcome.reply.address) + ")";
}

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
    std::string text = "the device answered every request, but the pauses of " + Plural(regions, "region", "regions") +
                       " and " + Plural(spent.resends, "frame", "frames") + " sent again used up the " +
                       std::to_string(BLOCK_RETRY_BUDGET) + " retries of one update";
    if (regions == MAX_REGIONS_PER_UPDATE) text += "; five regions leave no room for a resend";
    return text;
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
        return line + (sending ? " while sending " : " while waiting for the reply to ") + request + ", " +
               Where(progress);
    }
    if (outcome.code == UPDATE_ERR_COMM) {
        if (request.empty()) return "a frame was not taken by the port in time, " + Where(progress);
        return "the port did not take " + request + " in time, " + Where(progress);
    }
    return "the device stopped answering" + (request.empty() ? "" : " " + request) + ", " + Where(progress);
}

std::string Communication(const RunFacts& facts) {
    const RunOutcome& outcome = facts.outcome;
    std::string text = DescribeCommunicationFailure(outcome, facts.progress, facts.package.regions);
    // The port's own words, or the pauses' account, say it all.
    if (outcome.pauseBudget || outcome.line.fault != LineFault::None) return text;
    if (outcome.fault == RunFault::NoReply && outcome.sends > 0) {
        text += "; it was sent " + Times(outcome.sends);
        if (outcome.refusals > 0) text += " and refused " + Times(outcome.refusals);
        return text + ": check that the device is on this port and running";
    }
    if (outcome.fault == RunFault::FrameNotTaken) return text + "; check the cable and the port";
    return text;
}

}  // namespace

std::string TooManyRegions(std::optional<size_t> regions) {
    const std::string count = regions ? std::to_string(*regions) + " regions" : "more than five regions";
    return "the image has " + count + "; one update can send at most five";
}

std::string VariantNames(const std::vector<uint8_t>& variants) {
    std::string names;
    for (uint8_t variant : variants) names += (names.empty() ? "" : ", ") + VariantName(variant);
    return names;
}

PackageFacts PackageFactsOf(const FirmwarePackage& package, uint8_t variant) {
    PackageFacts facts;
    facts.name = package.SourceName();
    facts.variants = package.Variants();
    facts.regions = package.RegionsFor(variant);
    return facts;
}

std::string ExplainRun(const RunFacts& facts) {
    const RunOutcome& outcome = facts.outcome;
    const PackageFacts& package = facts.package;
    const DeviceReply& reply = outcome.reply;
    switch (outcome.fault) {
    case RunFault::None:
        // Facts a host put together without the worker's account: the line's words still hold.
        if (outcome.code == UPDATE_ERR_COMM || outcome.code == UPDATE_ERR_TIMEOUT) return Communication(facts);
        return {};
    case RunFault::PortNotOpened: return outcome.open.text.empty() ? std::string() : "cannot open " + outcome.open.text;
    case RunFault::PackageUnreadable:
        return PackageName(package) +
               " could not be read when the run needed it: it did not open or was not read whole";
    case RunFault::NoMemory: return "there was no memory to hold " + PackageName(package);
    case RunFault::FrameNotTaken:
    case RunFault::NoReply: return Communication(facts);
    case RunFault::IdentityLength:
        return "while waiting for the reply to " + RequestNamed(outcome) + ", the device sent an identity reply of " +
               Bytes(reply.length) + " (one of 129 is expected); " + kCheckDevice;
    case RunFault::IdentityStatus:
        return "while waiting for the reply to " + RequestNamed(outcome) +
               ", the device sent an identity reply with status " + std::to_string(reply.status) +
               " (an update needs 0); restart the device and try again";
    case RunFault::StatusLength:
        return "while waiting for the reply to " + RequestNamed(outcome) + ", the device sent a status reply of " +
               Bytes(reply.length) + " (one of 32 is expected); " + kCheckDevice;
    case RunFault::UnexpectedKind:
        return "the device answered " + RequestNamed(outcome) + " with status 0 and kind " +
               std::to_string(reply.kind) + ", a kind that answers neither a region header (4) nor region data (5); " +
               kCheckDevice;
    case RunFault::Refused: return Refused(outcome);
    case RunFault::WrongEcho: return WrongEcho(outcome);
    case RunFault::VerifyPortGone: {
        std::string text = "the device refused the verify request and its port did not open again in " +
                           std::to_string(VERIFY_REOPEN_TRIES) + " tries, one a second";
        if (!outcome.open.text.empty()) text += " (" + outcome.open.text + ")";
        return text + ": check that the device restarted on the same port, and update it again";
    }
    case RunFault::VerifyRestartsSpent:
        return "the device refused the verify request " + Times(outcome.refusals) + " (last status " +
               std::to_string(reply.status) + "), and the port was closed and opened again after each of the first " +
               std::to_string(VERIFY_REOPEN_ROUNDS) + ": the device did not confirm what it was sent; update it again";
    case RunFault::SignatureRefused:
        return facts.signature && facts.signature->Refused() ? facts.signature->cause : std::string();
    case RunFault::ImageTooSmall: return ImageTooSmall(outcome, package);
    case RunFault::RegionsRefused:
        // Refused before begin: the device was left as it was.
        return PackageName(package) + " was not sent: " + TooManyRegions(outcome.regionsRefused) +
               " (tolvane-flash --allow-more-regions sends it anyway)";
    case RunFault::RegionOverrun:
        return "the device named " + RegionNamed(outcome) + ", but only " +
               Bytes(outcome.imageSize - std::min(outcome.imageSize, outcome.imageOffset)) +
               " of the image follow its header; " + kCheckPackage;
    case RunFault::DigestDiffers:
        return "the device reported the MD5 " + DigestText(reply.deviceDigest) + " for " + RegionNamed(outcome) +
               ", but the package's data for it has the MD5 " + DigestText(reply.packageDigest) + "; " + kCheckPackage;
    case RunFault::DigestUnavailable:
        return "the MD5 of " + RegionNamed(outcome) +
               " could not be computed to check the device's: the system's "
               "cryptography failed";
    case RunFault::ShortAfterRegion:
        return "after region " + std::to_string(outcome.regionsNamed) + ", " +
               Bytes(outcome.imageSize - std::min(outcome.imageSize, outcome.imageOffset)) +
               " of the image are left, too few for another region header (256 bytes); " + kCheckPackage;
    }
    return {};
}

std::string ResultWithCause(const std::string& resultText, const std::string& cause) {
    if (cause.empty()) return resultText;
    std::string sentence = cause;
    // A sentence of the explanation's own words starts with a capital; one that starts with a
    // name (a file, a port) keeps it as it is.
    const size_t firstSpace = sentence.find(' ');
    const std::string firstWord = sentence.substr(0, firstSpace);
    const bool word = std::all_of(firstWord.begin(), firstWord.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (word && !firstWord.empty())
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    if (sentence.back() != '.') sentence += '.';
    return resultText + "\n\n" + sentence;
}

}  // namespace tolvane
