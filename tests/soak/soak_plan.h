// One soak run, planned from its seed: the firmware file, the device's variant, the one fault
// the device or the line plays, and the outcome the updater owes for it.
//
// The outcome comes from walking the update protocol's rules over the image's regions and
// the fault (`Predict`), not from running the updater: retry budgets of 3 (identify), 3
// (begin), 9 (every block frame and the end stage, the pauses before a region's header and its
// first data frame included) and 6 (verify); a refusal answered at once while the budget lasts;
// 1000 ms per reply; up to nine reopen tries a second apart when verify is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "update/device/device_model.h"
#include "update/device/line_schedule.h"

namespace tolvane::soak {

enum class FaultKind {
    None,
    Drop,        // reply bytes lost at random
    Corrupt,     // reply bytes with a bit flipped at random
    Split,       // replies in pieces with short gaps
    DelayShort,  // every reply late, well within the reply timeout
    DelayLong,   // every reply later than the reply timeout
    LateReply,   // one reply later than the reply timeout, the rest in order behind it
    RefuseBegin,
    RefuseEnd,
    RefuseVerify,
    RefuseBlock,  // one block frame (header or data) refused, again and again
    WrongEcho,    // data acknowledgements echoing another address
    WrongDigest,  // a region header answered with a digest that is one bit off
    WrongLength,  // one reply one byte short
    Vanish,       // the port disappears for good in the middle of a request
    RestartOnVerify,
    Silence,  // the device stops answering from some request on
    Count,
};

const char* KindName(FaultKind kind);
std::optional<FaultKind> KindByName(const std::string& name);

// A request frame of a run without faults, in the order the updater writes them.
struct PlannedFrame {
    enum Kind { Identify, Begin, Header, Data, End, Verify } kind = Identify;
    uint32_t bytes = 0;        // on the line, header and checksum included
    uint32_t waitsBefore = 0;  // seconds of pauses, timeouts and reopen tries before it went out
};

// What the device and the line do to a run, in the simulated device's own terms.
struct Faults {
    sim::DeviceFaults device;
    sim::LineFaults line;
    double restartSeconds = 0.0;      // with device.restartOnVerify: how long the port is gone
    uint64_t vanishAfter = 0;         // bytes received before the port vanishes; 0: never
    uint32_t lateFrame = UINT32_MAX;  // the request whose reply comes `lateMs` late
    uint32_t lateMs = 0;
};

struct Prediction {
    int code = 0;
    uint32_t waits = 0;                // pauses and timeouts of 1000 ms, and reopen tries of a second each
    std::vector<PlannedFrame> frames;  // every request written, resends included
};

// The outcome of an update of an image with these region lengths under device faults
// (`faults.line` is not looked at). `imageBytes` is the image's size after section selection.
Prediction Predict(const std::vector<uint32_t>& regionLengths, uint64_t imageBytes, const Faults& faults);

struct RunPlan {
    uint32_t seed = 0;
    FaultKind kind = FaultKind::None;
    std::string detail;  // the fault's parameters, for people

    uint8_t variant = 1;
    bool container = false;
    tools::Bytes file;      // what the updater is given
    tools::Bytes selected;  // the image the device's variant gets: regions with their headers
    std::vector<uint32_t> regionLengths;
    uint32_t lineSeed = 1;
    Faults faults;

    // Outcome: any code in `expected`; `anyCodeIfForged` widens that to every code when the
    // line forged a frame that passed the checksum (then only success needs the exact flash).
    std::set<int> expected;
    bool anyCodeIfForged = false;
    uint32_t minMs = 0;    // a run that ends sooner skipped a timeout or a pause
    uint32_t boundMs = 0;  // a run that takes longer hangs

    // The simulated device's options for this run (without --link and --expect).
    std::vector<std::string> SimdevArguments() const;
};

// The plan for `seed`; `only` forces the fault kind.
RunPlan MakePlan(uint32_t seed, std::optional<FaultKind> only = std::nullopt);

std::string CodeSet(const std::set<int>& codes);

}  // namespace tolvane::soak
