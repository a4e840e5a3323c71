// The simulated device in the page: the same device model and line pacing as tolvane-simdev,
// driven by the simulated port's worker (sim-worker.js) instead of a pseudo-terminal. Times
// are microseconds on the worker's monotonic clock.
#include <emscripten.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "update/device/device_model.h"
#include "update/device/line_schedule.h"
#include "update/package.h"

using namespace tolvane;
using namespace tolvane::sim;

namespace {

// What a fault of the page's picker does: to the device's answers, and to the port itself.
struct PageFault {
    DeviceFaults device;
    bool busy = false;                // the port will not open (another program holds it)
    uint32_t vanishAfter = 0;         // the device leaves for good after this many bytes
    uint32_t restartMs = 0;           // how long a restart keeps the port away
    uint32_t lateFrame = UINT32_MAX;  // the request whose reply comes late
    uint32_t lateMs = 0;
};

constexpr uint32_t ALWAYS = 1'000'000;

PageFault FaultNamed(const std::string& name) {
    PageFault fault;
    if (name == "silent") fault.device.silent = true;
    if (name == "refuse-begin") fault.device.refuseBegin = ALWAYS;
    if (name == "refuse-verify") fault.device.refuseVerify = ALWAYS;
    if (name == "restart-on-verify") {
        fault.device.restartOnVerify = 1;
        fault.restartMs = 2000;
    }
    if (name == "wrong-digest") fault.device.wrongDigest = 1;
    if (name == "wrong-echo") fault.device.wrongEcho = ALWAYS;
    if (name == "late-reply") {
        fault.lateFrame = 4;  // the second data frame of the first region
        fault.lateMs = 1500;
    }
    if (name == "vanish") fault.vanishAfter = 48 * 1024;
    if (name == "busy") fault.busy = true;
    return fault;
}

struct Simulation {
    Simulation(uint8_t variant, const PageFault& pageFault, uint32_t baud)
        : device(variant), fault(pageFault), line(LineFaults{baud, 0, 0.0, 0.0, false}, 1) {
        device.Faults() = fault.device;
    }
    DeviceModel device;
    PageFault fault;
    LineSchedule line;
    std::deque<uint64_t> replyEnds;  // when each queued reply's last byte is due, in order
    uint64_t received = 0;
};

std::unique_ptr<Simulation> g_sim;
std::vector<uint8_t> g_due;
std::string g_text;

}  // namespace

extern "C" {

// A new device (flash erased) of that variant with that fault, its line paced at `baud`.
EMSCRIPTEN_KEEPALIVE void tv_sim_reset(int variant, const char* fault, int baud) {
    g_sim = std::make_unique<Simulation>(static_cast<uint8_t>(variant), FaultNamed(fault), static_cast<uint32_t>(baud));
}

// The line's pace follows the rate the updater opened the port with.
EMSCRIPTEN_KEEPALIVE void tv_sim_set_baud(int baud) {
    g_sim->line = LineSchedule(LineFaults{static_cast<uint32_t>(baud), 0, 0.0, 0.0, false}, 1);
    g_sim->replyEnds.clear();
}

EMSCRIPTEN_KEEPALIVE int tv_sim_busy() { return g_sim->fault.busy ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int tv_sim_restart_ms() { return static_cast<int>(g_sim->fault.restartMs); }

// Bytes from the updater. Returns 1 when the device leaves the line for good after them.
EMSCRIPTEN_KEEPALIVE int tv_sim_receive(const uint8_t* bytes, int count, double nowUs) {
    Simulation& sim = *g_sim;
    const auto now = static_cast<uint64_t>(nowUs);
    sim.received += static_cast<uint64_t>(count);
    sim.line.Received(static_cast<size_t>(count), now);
    const uint32_t framesBefore = sim.device.Stats().framesReceived;
    sim.device.Receive(bytes, static_cast<size_t>(count));
    const auto reply = sim.device.TakeOutput();
    if (!reply.empty()) {
        const bool late =
            sim.fault.lateFrame >= framesBefore && sim.fault.lateFrame < sim.device.Stats().framesReceived;
        sim.replyEnds.push_back(sim.line.Queue(reply, now, late ? uint64_t{sim.fault.lateMs} * 1000 : 0));
    }
    return sim.fault.vanishAfter != 0 && sim.received >= sim.fault.vanishAfter ? 1 : 0;
}

// The reply bytes due by `nowUs`: their count; the bytes are at tv_sim_due().
EMSCRIPTEN_KEEPALIVE int tv_sim_take_due(double nowUs) {
    const auto now = static_cast<uint64_t>(nowUs);
    g_due = g_sim->line.TakeDue(now);
    while (!g_sim->replyEnds.empty() && g_sim->replyEnds.front() <= now) g_sim->replyEnds.pop_front();
    return static_cast<int>(g_due.size());
}
EMSCRIPTEN_KEEPALIVE const uint8_t* tv_sim_due() { return g_due.data(); }

// Microseconds until the next reply has come off the line whole, or -1 with nothing queued.
// The worker wakes once a reply rather than once a byte: the updater sees the same moment of
// completion, and a browser's timers could not keep a byte's pace of 11 us anyway.
EMSCRIPTEN_KEEPALIVE double tv_sim_wait_hint(double nowUs) {
    const auto now = static_cast<uint64_t>(nowUs);
    if (g_sim->replyEnds.empty()) return -1;
    const uint64_t end = g_sim->replyEnds.front();
    return end <= now ? 0.0 : static_cast<double>(end - now);
}

// True once after a verify the device answers by restarting; its line is then cleared.
EMSCRIPTEN_KEEPALIVE int tv_sim_take_restart() { return g_sim->device.TakeRestartRequest() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE void tv_sim_clear_line() {
    g_sim->line.Clear();
    g_sim->replyEnds.clear();
}

// What the device has seen, for the page: "frames=9 identifies=1 begins=1 ... verified=yes".
EMSCRIPTEN_KEEPALIVE const char* tv_sim_stats() {
    const DeviceStats& s = g_sim->device.Stats();
    g_text = "frames=" + std::to_string(s.framesReceived) + " identifies=" + std::to_string(s.identifies) +
             " begins=" + std::to_string(s.begins) + " headers=" + std::to_string(s.headers) +
             " data=" + std::to_string(s.dataFrames) + " verifies=" + std::to_string(s.verifies) +
             " verified=" + (g_sim->device.Verified() ? "yes" : "no");
    return g_text.c_str();
}

// Compares the flash with a package as the updater sends it to this device (its sections
// chosen for the device's variant): empty when every byte agrees, else what differs first.
EMSCRIPTEN_KEEPALIVE const char* tv_sim_compare(const uint8_t* file, int size, int variant) {
    tools::Bytes image(file, file + size);
    uint32_t imageSize = static_cast<uint32_t>(image.size());
    SelectSections(image.data(), imageSize, static_cast<uint8_t>(variant));
    image.resize(imageSize);
    g_text = g_sim->device.CompareFlash(image);
    return g_text.c_str();
}

}  // extern "C"
