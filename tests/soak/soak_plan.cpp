#include "tests/soak/soak_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "update/frame_layout.h"

namespace tolvane::soak {

namespace {

constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr uint32_t kIdentifyBudget = 3;
constexpr uint32_t kBeginBudget = 3;
constexpr uint32_t kBlockBudget = 9;
constexpr uint32_t kVerifyBudget = 6;
constexpr uint32_t kReopenTries = 9;
// The updater answers at most this many verify refusals with a reopen in one run; the
// budget alone would let a device that refuses verify for ever keep it going for ever.
constexpr uint32_t kVerifyReopenRounds = 6;
// The simulated device lets its refusal reach the line before the port goes.
constexpr double kRestartLeadSeconds = 0.020;
// The container section variant meant for every device.
constexpr uint8_t kEveryVariant = 0xFF;

constexpr int kSuccess = 0;
constexpr int kComm = 3;
constexpr int kTimeout = 4;
constexpr int kInvalidResponse = 5;
constexpr int kNotAllowed = 6;
constexpr int kOperationFailed = 7;
constexpr int kProgramming = 8;
constexpr int kVerification = 9;
constexpr int kBrokenPackage = 11;

struct KindInfo {
    FaultKind kind;
    const char* name;
};

constexpr KindInfo kKinds[] = {
    {FaultKind::None, "none"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Split, "split"},
    {FaultKind::DelayShort, "delay-short"},
    {FaultKind::DelayLong, "delay-long"},
    {FaultKind::LateReply, "late-reply"},
    {FaultKind::RefuseBegin, "refuse-begin"},
    {FaultKind::RefuseEnd, "refuse-end"},
    {FaultKind::RefuseVerify, "refuse-verify"},
    {FaultKind::RefuseBlock, "refuse-block"},
    {FaultKind::WrongEcho, "wrong-echo"},
    {FaultKind::WrongDigest, "wrong-digest"},
    {FaultKind::WrongLength, "wrong-length"},
    {FaultKind::Vanish, "vanish"},
    {FaultKind::RestartOnVerify, "restart-on-verify"},
    {FaultKind::Silence, "silence"},
};
static_assert(std::size(kKinds) == static_cast<size_t>(FaultKind::Count));

// The device's answer to one request, as far as the updater looks at it.
struct Answer {
    bool none = false;         // nothing comes back
    bool shortReply = false;   // the reply is one byte short
    bool refused = false;      // a refusal, or a data acknowledgement with a wrong address
    bool restart = false;      // verify refused because the device restarts
    bool wrongDigest = false;  // a region header answered with another digest
};

// The simulated device's faults, played out request by request.
class PlannedDevice {
public:
    explicit PlannedDevice(const Faults& faults)
        : m_faults(faults.device),
          m_vanishAfter(faults.vanishAfter),
          m_lateFrame(faults.lateFrame),
          m_everyReplyLate(faults.line.replyDelayUs > kReplyTimeoutMs * 1000) {}

    bool Gone() const { return m_gone; }

    // `resend`: the updater wrote the request again because its reply was overdue.
    Answer Receive(const PlannedFrame& frame, bool resend) {
        const uint32_t index = m_received++;
        m_bytes += frame.bytes;
        Answer answer;
        if (m_vanishAfter != 0 && m_bytes >= m_vanishAfter) {
            m_gone = true;
            answer.none = true;
            return answer;
        }
        // Every reply comes after the request's time-out: to the updater the first copy's
        // reply answers the resend, and the resend's own reply is a spare it lets pass.
        if (m_everyReplyLate && !resend) {
            answer.none = true;
            return answer;
        }
        // A reply that comes after the resend is, to the request, a lost one; what its late
        // arrival does is for the plan to weigh.
        if (index == m_lateFrame) {
            answer.none = true;
            return answer;
        }
        const bool armed = index >= m_faults.from;
        auto take = [armed](uint32_t& count) {
            if (!armed || count == 0) return false;
            --count;
            return true;
        };
        if (armed && m_faults.silent) {
            answer.none = true;
            return answer;
        }
        switch (frame.kind) {
        case PlannedFrame::Identify: break;
        case PlannedFrame::Begin: answer.refused = take(m_faults.refuseBegin); break;
        case PlannedFrame::End: answer.refused = take(m_faults.refuseEnd); break;
        case PlannedFrame::Verify:
            if (take(m_faults.restartOnVerify)) {
                answer.restart = true;
            } else {
                answer.refused = take(m_faults.refuseVerify);
            }
            break;
        case PlannedFrame::Header:
            answer.refused = take(m_faults.refuseBlock);
            if (!answer.refused) answer.wrongDigest = take(m_faults.wrongDigest);
            break;
        case PlannedFrame::Data:
            answer.refused = take(m_faults.refuseBlock);
            if (!answer.refused) answer.refused = take(m_faults.wrongEcho);
            break;
        }
        answer.shortReply = take(m_faults.wrongLength);
        return answer;
    }

private:
    sim::DeviceFaults m_faults;
    uint64_t m_vanishAfter;
    uint32_t m_lateFrame;
    bool m_everyReplyLate;
    uint32_t m_received = 0;
    uint64_t m_bytes = 0;
    bool m_gone = false;
};

// The updater's side of the walk.
class Walk {
public:
    Walk(const Faults& faults) : m_device(faults), m_restartSeconds(faults.restartSeconds) {}

    Prediction Run(const std::vector<uint32_t>& regionLengths, uint64_t imageBytes) {
        m_prediction.code = Stages(regionLengths, imageBytes);
        return m_prediction;
    }

private:
    // Writes a request; false when the line takes nothing (the port is gone).
    bool Write(const PlannedFrame& frame, bool resend = false) {
        if (m_device.Gone()) return false;
        m_prediction.frames.push_back(frame);
        m_prediction.frames.back().waitsBefore = m_prediction.waits;
        m_answer = m_device.Receive(frame, resend);
        return true;
    }

    // The timeout rule: a second passes; with no budget left the run ends, else the request
    // goes (again, unless the wait was a pause before it).
    std::optional<int> Timeout(const PlannedFrame& frame, bool resend = true) {
        ++m_prediction.waits;
        if (m_budget == 0) return kTimeout;
        if (!Write(frame, resend)) return kComm;
        --m_budget;
        return std::nullopt;
    }

    // One request until the device accepts it. `afterPause`: it goes out by the timeout rule
    // (a region's later header, a region's first data frame). `refusedCode`: the end of a
    // run whose refusal meets an empty budget.
    std::optional<int> Exchange(const PlannedFrame& frame, bool afterPause, int refusedCode) {
        if (afterPause) {
            if (auto code = Timeout(frame, false)) return code;
        } else if (!Write(frame)) {
            return kComm;
        }
        for (;;) {
            if (m_answer.none) {
                if (auto code = Timeout(frame)) return code;
                continue;
            }
            if (m_answer.shortReply) return kInvalidResponse;
            if (!m_answer.refused) return std::nullopt;
            if (m_budget == 0) return refusedCode;
            --m_budget;
            if (!Write(frame)) return kComm;
        }
    }

    int Stages(const std::vector<uint32_t>& regionLengths, uint64_t imageBytes) {
        m_budget = kIdentifyBudget;
        if (auto code = Exchange({PlannedFrame::Identify, 8}, false, kInvalidResponse)) return *code;
        m_budget = kBeginBudget;
        // The package is checked once the variant is known, before begin goes out.
        if (imageBytes <= REGION_HEADER_SIZE) return kBrokenPackage;
        if (auto code = Exchange({PlannedFrame::Begin, 9}, false, kOperationFailed)) return *code;

        m_budget = kBlockBudget;
        uint64_t offset = 0;
        for (size_t region = 0; region < regionLengths.size(); ++region) {
            const PlannedFrame header{PlannedFrame::Header, REGION_HEADER_SIZE + FRAME_OVERHEAD};
            if (auto code = Exchange(header, region > 0, kNotAllowed)) return *code;
            if (m_answer.wrongDigest) return kBrokenPackage;
            offset += REGION_HEADER_SIZE;
            // A region of no bytes still takes one (empty) data frame.
            uint32_t left = regionLengths[region];
            bool first = true;
            do {
                const uint32_t length = std::min<uint32_t>(left, REGION_DATA_MAX);
                const PlannedFrame data{PlannedFrame::Data,
                                        static_cast<uint32_t>(length + REGION_DATA_FIELDS + FRAME_OVERHEAD)};
                if (auto code = Exchange(data, first, kProgramming)) return *code;
                first = false;
                left -= length;
                offset += length;
            } while (left > 0);
            if (region + 1 < regionLengths.size() && imageBytes - offset <= REGION_HEADER_SIZE) return kBrokenPackage;
        }
        if (auto code = Exchange({PlannedFrame::End, 9}, false, kOperationFailed)) return *code;

        m_budget = kVerifyBudget;
        const PlannedFrame verify{PlannedFrame::Verify, 9};
        if (!Write(verify)) return kComm;
        uint32_t reopens = 0;
        for (;;) {
            if (m_answer.none) {
                if (auto code = Timeout(verify)) return *code;
                continue;
            }
            if (m_answer.shortReply) return kInvalidResponse;
            if (!m_answer.refused && !m_answer.restart) return kSuccess;
            if (m_budget == 0 || reopens >= kVerifyReopenRounds) return kVerification;
            ++reopens;
            // Tries at 1, 2, ... 9 s after the refusal; the port is back after the restart.
            uint32_t tries = 1;
            if (m_answer.restart) {
                const double back = m_restartSeconds + kRestartLeadSeconds;
                tries = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(back)));
            }
            if (tries > kReopenTries) {
                m_prediction.waits += kReopenTries;
                return kVerification;
            }
            m_prediction.waits += tries;
            if (!Write(verify)) return kComm;
        }
    }

    PlannedDevice m_device;
    double m_restartSeconds;
    Prediction m_prediction;
    Answer m_answer;
    uint32_t m_budget = 0;
};

// The seed's dice. Only the generator's raw output is used, which the language fixes, so a
// seed plans the same run everywhere.
class Dice {
public:
    explicit Dice(uint32_t seed) : m_engine(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_engine() % n); }
    uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
    double Unit() { return static_cast<double>(m_engine()) / 4294967296.0; }
    bool Chance(double p) { return Unit() < p; }
    uint32_t Raw() { return static_cast<uint32_t>(m_engine()); }

private:
    std::mt19937 m_engine;
};

uint32_t RegionSize(Dice& dice) {
    static constexpr uint32_t kEdges[] = {1, 255, 256, 257, 511, 512, 513, 1024, 1025, 1536};
    const uint32_t roll = dice.Below(100);
    if (roll < 4) return 0;
    if (roll < 16) return kEdges[dice.Below(std::size(kEdges))];
    if (roll < 88) return dice.Between(1, 6000);
    return dice.Between(6001, 48000);
}

uint32_t RegionCount(Dice& dice) {
    const uint32_t roll = dice.Below(100);
    if (roll < 30) return 1;
    if (roll < 55) return 2;
    if (roll < 75) return 3;
    if (roll < 87) return 4;
    if (roll < 97) return 5;
    return 6;  // one more than the block budget can carry
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* FrameName(PlannedFrame::Kind kind) {
    switch (kind) {
    case PlannedFrame::Identify: return "identify";
    case PlannedFrame::Begin: return "begin";
    case PlannedFrame::Header: return "header";
    case PlannedFrame::Data: return "data";
    case PlannedFrame::End: return "end";
    case PlannedFrame::Verify: return "verify";
    }
    return "?";
}

// A frame index of the run without faults whose kind is among `kinds`, or nothing.
std::optional<uint32_t> PickFrame(Dice& dice, const std::vector<PlannedFrame>& frames,
                                  std::initializer_list<PlannedFrame::Kind> kinds) {
    std::vector<uint32_t> candidates;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        if (std::find(kinds.begin(), kinds.end(), frames[i].kind) != kinds.end()) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[dice.Below(static_cast<uint32_t>(candidates.size()))];
}

// A kind of request first, then a frame of that kind, so that the few stage requests get
// their share next to the many data frames.
uint32_t PickFrameOfAnyKind(Dice& dice, const std::vector<PlannedFrame>& frames) {
    std::vector<PlannedFrame::Kind> kinds;
    for (const auto& frame : frames) {
        if (std::find(kinds.begin(), kinds.end(), frame.kind) == kinds.end()) kinds.push_back(frame.kind);
    }
    const auto kind = kinds[dice.Below(static_cast<uint32_t>(kinds.size()))];
    return PickFrame(dice, frames, {kind}).value_or(0);
}

void BuildImage(RunPlan& plan, Dice& dice) {
    plan.variant = static_cast<uint8_t>(dice.Between(1, 3));
    plan.container = dice.Chance(0.35);
    uint32_t regions = RegionCount(dice);
    if (plan.container && dice.Chance(0.03)) regions = 0;  // no section for this device

    uint32_t address = sim::FLASH_BASE;
    auto makeRegion = [&](uint32_t size) {
        tools::Region region{address, tools::PatternBytes(size, dice.Raw()), "soak"};
        address += (size + 4095) / 4096 * 4096 + 4096;
        return region;
    };
    std::vector<tools::Region> chosen;
    for (uint32_t i = 0; i < regions; ++i) chosen.push_back(makeRegion(RegionSize(dice)));
    for (const auto& region : chosen) plan.regionLengths.push_back(static_cast<uint32_t>(region.data.size()));
    plan.selected = tools::BuildImage(chosen);
    if (!plan.container) {
        plan.file = plan.selected;
        return;
    }

    // The chosen regions in one to three sections for this variant (or for every variant),
    // with up to two sections for other variants among them.
    std::vector<tools::Section> sections;
    const uint32_t groups = regions == 0 ? 0 : dice.Between(1, std::min<uint32_t>(regions, 3));
    size_t next = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        const size_t take = g + 1 == groups
                                ? chosen.size() - next
                                : dice.Between(1, static_cast<uint32_t>(chosen.size() - next - (groups - g - 1)));
        const std::vector<tools::Region> part(chosen.begin() + static_cast<std::ptrdiff_t>(next),
                                              chosen.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;
        sections.push_back({dice.Chance(0.3) ? kEveryVariant : plan.variant, tools::BuildImage(part)});
    }
    const uint32_t foreign = regions == 0 ? dice.Between(1, 2) : dice.Below(3);
    for (uint32_t f = 0; f < foreign; ++f) {
        std::vector<tools::Region> other;
        const uint32_t count = dice.Between(1, 2);
        for (uint32_t i = 0; i < count; ++i) other.push_back(makeRegion(dice.Between(1, 4000)));
        uint8_t variant = static_cast<uint8_t>(dice.Between(1, 3));
        if (variant == plan.variant) variant = static_cast<uint8_t>(variant % 3 + 1);
        const auto at =
            sections.begin() + static_cast<std::ptrdiff_t>(dice.Below(static_cast<uint32_t>(sections.size() + 1)));
        sections.insert(at, tools::Section{variant, tools::BuildImage(other)});
    }
    plan.file = tools::BuildContainer(sections);
}

uint32_t Bound(double expectedMs) { return static_cast<uint32_t>(expectedMs * 1.25 + 5000.0); }

}  // namespace

const char* KindName(FaultKind kind) {
    for (const auto& info : kKinds) {
        if (info.kind == kind) return info.name;
    }
    return "?";
}

std::optional<FaultKind> KindByName(const std::string& name) {
    for (const auto& info : kKinds) {
        if (name == info.name) return info.kind;
    }
    return std::nullopt;
}

Prediction Predict(const std::vector<uint32_t>& regionLengths, uint64_t imageBytes, const Faults& faults) {
    return Walk(faults).Run(regionLengths, imageBytes);
}

std::string CodeSet(const std::set<int>& codes) {
    std::string out = "{";
    for (int code : codes) out += (out.size() > 1 ? "," : "") + std::to_string(code);
    return out + "}";
}

RunPlan MakePlan(uint32_t seed, std::optional<FaultKind> only) {
    RunPlan plan;
    plan.seed = seed;
    Dice dice(seed);
    plan.kind = only ? *only : static_cast<FaultKind>(dice.Below(static_cast<uint32_t>(FaultKind::Count)));
    BuildImage(plan, dice);
    plan.lineSeed = dice.Raw() | 1u;
    if (dice.Chance(0.3)) plan.faults.line.baud = 921600;

    const Prediction clean = Predict(plan.regionLengths, plan.selected.size(), Faults{});
    const auto& frames = clean.frames;
    const auto frameCount = static_cast<uint32_t>(frames.size());
    sim::DeviceFaults& device = plan.faults.device;
    auto at = [&](uint32_t index) {
        return " from frame " + std::to_string(index) +
               (index < frameCount ? std::string(" (") + FrameName(frames[index].kind) + ")" : "");
    };

    switch (plan.kind) {
    case FaultKind::None: plan.detail = "no fault"; break;
    case FaultKind::Drop:
    case FaultKind::Corrupt: {
        // Log-uniform from about one damaged byte in 3000 to one in 170.
        const double rate = 3e-4 * std::pow(20.0, dice.Unit());
        (plan.kind == FaultKind::Drop ? plan.faults.line.dropRate : plan.faults.line.corruptRate) = rate;
        plan.detail = Format("p=%.5f", rate);
        break;
    }
    case FaultKind::Split:
        plan.faults.line.split = true;
        plan.detail = "replies in pieces";
        break;
    case FaultKind::DelayShort: {
        // Long enough to matter, short of the reply timeout, and at most ~8 s a run.
        uint32_t ms = dice.Between(20, 700);
        ms = std::max<uint32_t>(1, std::min<uint32_t>(ms, 8000 / std::max<uint32_t>(frameCount, 1)));
        plan.faults.line.replyDelayUs = ms * 1000;
        plan.detail = std::to_string(ms) + " ms";
        break;
    }
    case FaultKind::DelayLong: {
        // Clear of both the first resend (1000 ms) and the second (2000 ms).
        const uint32_t ms = dice.Between(1150, 1850);
        plan.faults.line.replyDelayUs = ms * 1000;
        plan.detail = std::to_string(ms) + " ms";
        break;
    }
    case FaultKind::LateReply: {
        const uint32_t index = PickFrameOfAnyKind(dice, frames);
        plan.faults.lateFrame = index;
        // After the first resend, clear of the second.
        plan.faults.lateMs = dice.Between(1150, 1850);
        plan.detail = std::to_string(plan.faults.lateMs) + " ms, frame " + std::to_string(index) + " (" +
                      FrameName(frames[index].kind) + ")";
        break;
    }
    case FaultKind::RefuseBegin:
        device.refuseBegin = dice.Between(1, 6);
        plan.detail = std::to_string(device.refuseBegin) + " times";
        break;
    case FaultKind::RefuseEnd:
        device.refuseEnd = dice.Between(1, 10);
        plan.detail = std::to_string(device.refuseEnd) + " times";
        break;
    case FaultKind::RefuseVerify:
        device.refuseVerify = dice.Between(1, 8);
        plan.detail = std::to_string(device.refuseVerify) + " times";
        break;
    case FaultKind::RefuseBlock:
        device.refuseBlock = dice.Between(1, 11);
        device.from = PickFrame(dice, frames, {PlannedFrame::Header, PlannedFrame::Data}).value_or(0);
        plan.detail = std::to_string(device.refuseBlock) + " times" + at(device.from);
        break;
    case FaultKind::WrongEcho:
        device.wrongEcho = dice.Between(1, 10);
        device.from = PickFrame(dice, frames, {PlannedFrame::Data}).value_or(0);
        plan.detail = std::to_string(device.wrongEcho) + " times" + at(device.from);
        break;
    case FaultKind::WrongDigest:
        device.wrongDigest = 1;
        device.from = dice.Chance(0.85) ? PickFrame(dice, frames, {PlannedFrame::Header}).value_or(0)
                                        : dice.Below(frameCount + 1);
        plan.detail = at(device.from).substr(1);
        break;
    case FaultKind::WrongLength:
        device.wrongLength = 1;
        device.from = dice.Below(frameCount);
        plan.detail = at(device.from).substr(1);
        break;
    case FaultKind::Silence:
        device.silent = true;
        device.from = dice.Chance(0.2) ? 0 : dice.Below(frameCount);
        plan.detail = at(device.from).substr(1);
        break;
    case FaultKind::Vanish: {
        const uint32_t index = PickFrameOfAnyKind(dice, frames);
        uint64_t before = 0;
        for (uint32_t i = 0; i < index; ++i) before += frames[i].bytes;
        plan.faults.vanishAfter = before + dice.Between(1, frames[index].bytes);
        plan.detail = "after " + std::to_string(plan.faults.vanishAfter) + " bytes, in frame " + std::to_string(index) +
                      " (" + FrameName(frames[index].kind) + ")";
        break;
    }
    case FaultKind::RestartOnVerify: {
        device.restartOnVerify = 1;
        // Back well before the ninth reopen try or well after it, and never close to a
        // whole second, where the try that finds the port could be one or the next.
        const double away =
            dice.Chance(0.75) ? dice.Between(0, 7) + 0.15 + 0.65 * dice.Unit() : 9.6 + 0.8 * dice.Unit();
        plan.faults.restartSeconds = std::round(away * 1000.0) / 1000.0;
        plan.detail = Format("away %.3f s", plan.faults.restartSeconds);
        break;
    }
    case FaultKind::Count: break;
    }

    const Prediction predicted = Predict(plan.regionLengths, plan.selected.size(), plan.faults);
    const double perFrameMs = 10.0 + plan.faults.line.replyDelayUs / 1000.0;
    switch (plan.kind) {
    case FaultKind::Drop:
    case FaultKind::Corrupt:
        // A damaged reply is lost (a timeout and a resend, perhaps two when the damage
        // swallows the next reply too), or it turns into a frame of the wrong length or type
        // that passes the checksum: a stage reply whose length byte is lost reads as an empty
        // status reply, a status frame whose type bit flips reads as an identity reply.
        plan.expected = {clean.code, kTimeout, kInvalidResponse};
        plan.anyCodeIfForged = true;
        // Every budget spent on timeouts: 4 + 4 + 10 + 7 seconds.
        plan.boundMs = Bound(25000.0 + frameCount * perFrameMs);
        break;
    case FaultKind::DelayLong: {
        // Every request goes twice: its reply comes after the resend. The reply to the first
        // copy moves the run on, the reply to the resend is let pass as a spare; each request
        // spends one unit of its budget, so only short images fit the block budget.
        const double delayMs = plan.faults.line.replyDelayUs / 1000.0;
        plan.expected = {predicted.code};
        plan.minMs = predicted.waits * kReplyTimeoutMs;
        plan.boundMs = Bound(predicted.waits * double{kReplyTimeoutMs} +
                             static_cast<double>(predicted.frames.size()) * (delayMs + 10.0));
        break;
    }
    case FaultKind::LateReply: {
        // The request goes again after 1000 ms and both replies arrive, one after the
        // other. The first moves the update on; the second is a spare, let pass in whatever
        // wait it lands: the run ends as if the first reply had been lost. Where the late
        // reply was the end stage's, the verify wait lets one reply pass (it may be that
        // spare) and may ask once more.
        plan.expected = {predicted.code};
        plan.minMs = predicted.waits * kReplyTimeoutMs;
        plan.boundMs = Bound((predicted.waits + kBlockBudget + 2) * double{kReplyTimeoutMs} +
                             static_cast<double>(predicted.frames.size()) * 2 * perFrameMs);
        break;
    }
    default:
        plan.expected = {predicted.code};
        plan.minMs = predicted.waits * kReplyTimeoutMs;
        plan.boundMs = Bound(predicted.waits * double{kReplyTimeoutMs} + plan.faults.restartSeconds * 1000.0 +
                             static_cast<double>(predicted.frames.size()) * perFrameMs);
        break;
    }
    return plan;
}

std::vector<std::string> RunPlan::SimdevArguments() const {
    std::vector<std::string> args = {"--variant", std::to_string(variant), "--seed", std::to_string(lineSeed)};
    auto add = [&args](const char* option, uint64_t value) {
        if (value == 0) return;
        args.push_back(option);
        args.push_back(std::to_string(value));
    };
    const sim::DeviceFaults& d = faults.device;
    add("--faults-from", d.from);
    if (d.silent) args.push_back("--silent");
    add("--refuse-begin", d.refuseBegin);
    add("--refuse-end", d.refuseEnd);
    add("--refuse-verify", d.refuseVerify);
    add("--refuse-block", d.refuseBlock);
    add("--wrong-echo", d.wrongEcho);
    add("--wrong-digest", d.wrongDigest);
    add("--wrong-length", d.wrongLength);
    if (d.restartOnVerify != 0) {
        args.push_back("--restart-on-verify");
        args.push_back(Format("%.3f", faults.restartSeconds));
    }
    add("--vanish-after", faults.vanishAfter);
    const sim::LineFaults& l = faults.line;
    if (l.dropRate > 0) {
        args.push_back("--drop");
        args.push_back(Format("%.6f", l.dropRate));
    }
    if (l.corruptRate > 0) {
        args.push_back("--corrupt");
        args.push_back(Format("%.6f", l.corruptRate));
    }
    if (l.split) args.push_back("--split");
    add("--delay", l.replyDelayUs / 1000);
    if (faults.lateFrame != UINT32_MAX) {
        args.push_back("--late-reply");
        args.push_back(std::to_string(faults.lateFrame) + ":" + std::to_string(faults.lateMs));
    }
    add("--baud", l.baud);
    return args;
}

}  // namespace tolvane::soak
