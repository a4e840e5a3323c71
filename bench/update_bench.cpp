// tolvane-bench-update: times a full firmware update over a pseudo-terminal.
//
// For each run it starts tolvane-simdev, reads the port it offers, and runs
//   tolvane-flash -q --port PORT IMAGE
// against it, timing the flasher from its start to its exit and taking its CPU time from
// wait4(). Two modes:
//   unpaced  the simulated line moves bytes as fast as the pseudo-terminal does; reports the
//            data rate with the fixed pauses taken out, and a one-frame-per-region probe
//            image to separate the fixed costs (start, port open, stage exchanges) from the
//            steady data rate.
//   paced    the simulated device paces both directions at --baud; reports the measured time
//            against the least time the line allows: the wire time of every frame and every
//            reply plus the pauses the updater has to make.
// Not a test: run it by hand or through bench/run_update_bench.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/device/image_format.h"
#include "tools/size_text.h"
#include "update/device/device_model.h"
#include "update/frame_layout.h"
#include "update/update_context.h"

extern char** environ;

using namespace tolvane;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kRegionAlign = 4096;
constexpr double kPauseSeconds = static_cast<double>(REPLY_TIMEOUT_MS) / 1000.0;
constexpr uint32_t kIdentifyFrameSize = 1 + FRAME_OVERHEAD;
constexpr uint32_t kStageFrameSize = 2 + FRAME_OVERHEAD;
constexpr uint32_t kIdentityReplySize = IDENTITY_REPLY_LENGTH + FRAME_OVERHEAD;
constexpr uint32_t kStatusReplySize = STATUS_REPLY_LENGTH + FRAME_OVERHEAD;
constexpr int kRoundTripSamples = 300;
constexpr double kBusyMachine = 0.15;  // CPUs of other load above which a table gets a warning

struct Options {
    std::string simdev = TOLVANE_BENCH_SIMDEV;
    std::string flash = TOLVANE_BENCH_FLASH;
    int runs = 3;
    uint32_t baud = 921600;
    uint32_t size = 1u << 20;
    uint32_t regions = 1;
    bool unpaced = true;
    bool paced = true;
    bool station = false;
    int stationDevices = 8;  // paced, against one device alone
    int manyDevices = 32;    // unpaced
    bool check = false;
    double maxOverheadPercent = 2.0;
    double maxCpuPerMiB = 0.05;
    std::vector<std::string> deviceArgs;  // passed on to every simulated device
    double quietWait = 0;                 // seconds to wait, before each run, for the machine to go quiet
};

void Usage(FILE* out) {
    std::fputs(
        "usage: tolvane-bench-update [options]\n"
        "Times full updates of the simulated device over a pseudo-terminal.\n"
        "  --runs N            runs per measurement (default 3; the median is reported)\n"
        "  --mode M            unpaced, paced, both (default) or station: several devices at\n"
        "                      once through one flasher, paced against one device alone, and\n"
        "                      many unpaced\n"
        "  --devices N         station: devices paced at once (default 8)\n"
        "  --many N            station: devices unpaced at once (default 32)\n"
        "  --baud RATE         line rate of the paced mode, bit/s (default 921600)\n"
        "  --size BYTES        image data bytes (default 1048576; K or M suffix allowed)\n"
        "  --regions N         split the data over N regions (default 1)\n"
        "  --simdev PATH       the simulated device program (default: this build's)\n"
        "  --flash PATH        the flasher program (default: this build's)\n"
        "  --device-arg ARG    pass ARG on to the simulated device (repeatable)\n"
        "  --quiet-wait S      before each run, wait up to S seconds for other programs to\n"
        "                      leave the CPUs nearly idle (for shared machines)\n"
        "  --check             exit 1 if the paced targets are missed\n"
        "  --max-overhead PCT  paced target: time over the line's bound (default 2)\n"
        "  --max-cpu S         paced target: updater CPU seconds per MiB (default 0.05)\n",
        out);
}

std::optional<uint64_t> ParseCount(const char* text) {
    if (text == nullptr) return std::nullopt;
    return tools::ParseSize(text);
}

std::optional<double> ParseReal(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || value < 0.0) return std::nullopt;
    return value;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--runs") {
            const auto n = ParseCount(next());
            if (!n || *n == 0 || *n > 100) return false;
            o.runs = static_cast<int>(*n);
        } else if (arg == "--mode") {
            const char* v = next();
            if (v == nullptr) return false;
            const std::string mode = v;
            if (mode != "unpaced" && mode != "paced" && mode != "both" && mode != "station") return false;
            o.station = mode == "station";
            o.unpaced = mode == "unpaced" || mode == "both";
            o.paced = mode == "paced" || mode == "both";
        } else if (arg == "--devices" || arg == "--many") {
            const auto n = ParseCount(next());
            if (!n || *n == 0 || *n > 128) return false;
            (arg == "--devices" ? o.stationDevices : o.manyDevices) = static_cast<int>(*n);
        } else if (arg == "--baud") {
            const auto n = ParseCount(next());
            if (!n || *n == 0 || *n > 100'000'000) return false;
            o.baud = static_cast<uint32_t>(*n);
        } else if (arg == "--size") {
            const auto n = ParseCount(next());
            if (!n || *n == 0 || *n > (64u << 20)) return false;
            o.size = static_cast<uint32_t>(*n);
        } else if (arg == "--regions") {
            const auto n = ParseCount(next());
            if (!n || *n == 0 || *n > 64) return false;
            o.regions = static_cast<uint32_t>(*n);
        } else if (arg == "--simdev" || arg == "--flash") {
            const char* v = next();
            if (v == nullptr) return false;
            (arg == "--simdev" ? o.simdev : o.flash) = v;
        } else if (arg == "--device-arg") {
            const char* v = next();
            if (v == nullptr) return false;
            o.deviceArgs.push_back(v);
        } else if (arg == "--quiet-wait") {
            const auto v = ParseReal(next());
            if (!v) return false;
            o.quietWait = *v;
        } else if (arg == "--check") {
            o.check = true;
        } else if (arg == "--max-overhead" || arg == "--max-cpu") {
            const auto v = ParseReal(next());
            if (!v) return false;
            (arg == "--max-overhead" ? o.maxOverheadPercent : o.maxCpuPerMiB) = *v;
        } else {
            return false;
        }
    }
    if (o.size < o.regions) return false;
    return true;
}

// ---- the image and the least time the line allows for it ----

std::vector<uint32_t> RegionLengths(uint32_t size, uint32_t regions) {
    std::vector<uint32_t> lengths(regions, size / regions);
    lengths.back() += size % regions;
    return lengths;
}

tools::Bytes MakeImage(const std::vector<uint32_t>& lengths) {
    std::vector<tools::Region> regions;
    uint64_t address = sim::FLASH_BASE;
    uint32_t seed = 7;
    for (uint32_t length : lengths) {
        regions.push_back(tools::Region{static_cast<uint32_t>(address), tools::PatternBytes(length, seed++), "bench"});
        address += (uint64_t{length} + kRegionAlign - 1) / kRegionAlign * kRegionAlign;
    }
    return tools::BuildImage(regions);
}

struct LineBudget {
    uint64_t updaterBytes = 0;
    uint64_t deviceBytes = 0;
    uint64_t dataFrames = 0;
    uint32_t pauses = 0;
    double wireSeconds = 0;
    double pauseSeconds = 0;
    double Bound() const { return wireSeconds + pauseSeconds; }
};

// Every frame each way of one update, as the updater and the device exchange them.
LineBudget BudgetFor(const std::vector<uint32_t>& lengths, uint32_t baud) {
    LineBudget b;
    b.updaterBytes = kIdentifyFrameSize + kStageFrameSize;  // identify, begin
    b.deviceBytes = kIdentityReplySize + kStatusReplySize;  // their replies
    for (uint32_t length : lengths) {
        const uint64_t frames = (uint64_t{length} + REGION_DATA_MAX - 1) / REGION_DATA_MAX;
        b.dataFrames += frames;
        b.updaterBytes += REGION_HEADER_FRAME_SIZE + length + frames * (REGION_DATA_FIELDS + FRAME_OVERHEAD);
        b.deviceBytes += (1 + frames) * kStatusReplySize;
    }
    b.updaterBytes += 2 * kStageFrameSize;  // end, verify
    b.deviceBytes += 2 * kStatusReplySize;
    // A pause before each region's first data frame and before every region header but the first.
    b.pauses = 2 * static_cast<uint32_t>(lengths.size()) - 1;
    // Without pacing (baud 0) the line takes no time of its own.
    b.wireSeconds =
        baud == 0 ? 0.0 : static_cast<double>(b.updaterBytes + b.deviceBytes) * 10.0 / static_cast<double>(baud);
    b.pauseSeconds = b.pauses * kPauseSeconds;
    return b;
}

// ---- child processes ----

class ChildSet {
public:
    ~ChildSet() {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void Add(pid_t pid) { m_pids.push_back(pid); }
    void Reaped(pid_t pid) { m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end()); }

private:
    std::vector<pid_t> m_pids;
};

// Starts `argv` with its standard output on a pipe whose read end comes back in `out`.
std::optional<pid_t> Spawn(const std::vector<std::string>& args, int& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);  // this program blocks SIGCHLD; the children must not
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        std::fprintf(stderr, "tolvane-bench-update: cannot start %s: %s\n", args[0].c_str(), std::strerror(error));
        return std::nullopt;
    }
    out = fds[0];
    return pid;
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads a child's output line by line, giving up at a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    ~LineReader() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or nothing at end of output or at the deadline.
    std::optional<std::string> Next(Clock::time_point deadline) {
        for (;;) {
            const size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            if (m_ended) {
                if (m_buffer.empty()) return std::nullopt;
                std::string line;
                line.swap(m_buffer);
                return line;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, MillisecondsUntil(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_ended = true;
                continue;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    bool m_ended = false;
};

struct Exit {
    int status = 0;
    rusage usage{};
    Clock::time_point at;
};

// Waits for `pid` to exit, sleeping on SIGCHLD (blocked, so none is lost); nothing at the deadline.
std::optional<Exit> WaitExit(pid_t pid, Clock::time_point deadline) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        Exit exit;
        const pid_t got = ::wait4(pid, &exit.status, WNOHANG, &exit.usage);
        if (got == pid) {
            exit.at = Clock::now();
            return exit;
        }
        if (got < 0 && errno != EINTR) return std::nullopt;
        const int ms = MillisecondsUntil(deadline);
        if (ms == 0) return std::nullopt;
        const timespec timeout{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
        ::sigtimedwait(&chld, nullptr, &timeout);
    }
}

// Busy CPU time of the whole machine so far, in seconds, from /proc/stat.
double MachineBusySeconds() {
    FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return 0;
    unsigned long long v[8] = {};
    const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (got != 8) return 0;
    const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // all but idle and iowait
    return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// ---- one update ----

struct RunResult {
    bool ok = false;
    double wall = 0;     // flasher start to exit, seconds
    double cpu = 0;      // flasher user + system
    double simCpu = 0;   // simulated device user + system
    long voluntary = 0;  // flasher context switches
    long involuntary = 0;
    double background = 0;  // CPUs kept busy by other programs during the update, on average
};

RunResult RunUpdate(const Options& o, const std::string& image, uint32_t baud, uint64_t dataFrames,
                    double budgetSeconds, int devices = 1) {
    RunResult result;
    ChildSet children;

    std::vector<std::string> deviceArgs = {o.simdev, "--exit-after-verify"};
    if (baud != 0) {
        deviceArgs.push_back("--baud");
        deviceArgs.push_back(std::to_string(baud));
    }
    deviceArgs.insert(deviceArgs.end(), o.deviceArgs.begin(), o.deviceArgs.end());
    std::vector<pid_t> devicePids;
    std::vector<std::unique_ptr<LineReader>> deviceLines;
    std::vector<std::string> flashArgs = {o.flash, "-q"};
    for (int i = 0; i < devices; ++i) {
        int deviceOut = -1;
        const auto device = Spawn(deviceArgs, deviceOut);
        if (!device) return result;
        children.Add(*device);
        devicePids.push_back(*device);
        deviceLines.push_back(std::make_unique<LineReader>(deviceOut));
        std::string port;
        while (auto line = deviceLines.back()->Next(Clock::now() + std::chrono::seconds(5))) {
            if (line->rfind("PORT ", 0) == 0) {
                port = line->substr(5);
                break;
            }
        }
        if (port.empty()) {
            std::fputs("tolvane-bench-update: the simulated device offered no port\n", stderr);
            return result;
        }
        flashArgs.push_back("--port");
        flashArgs.push_back(port);
    }
    flashArgs.push_back(image);

    int flashOut = -1;
    const double busyBefore = MachineBusySeconds();
    const Clock::time_point start = Clock::now();
    const auto flasher = Spawn(flashArgs, flashOut);
    if (!flasher) return result;
    children.Add(*flasher);
    LineReader flashLines(flashOut);
    const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(budgetSeconds * 2000.0) + 20'000);
    const auto flashExit = WaitExit(*flasher, deadline);
    if (!flashExit) {
        std::fputs("tolvane-bench-update: the flasher did not finish in time\n", stderr);
        return result;
    }
    children.Reaped(*flasher);
    result.wall = std::chrono::duration<double>(flashExit->at - start).count();
    result.cpu = Seconds(flashExit->usage.ru_utime) + Seconds(flashExit->usage.ru_stime);
    const double busyDuring = MachineBusySeconds() - busyBefore;
    result.voluntary = flashExit->usage.ru_nvcsw;
    result.involuntary = flashExit->usage.ru_nivcsw;
    // One port prints the result text; several print a summary row per port.
    int upgraded = 0;
    std::string said;
    while (auto line = flashLines.Next(Clock::now() + std::chrono::seconds(2))) {
        if (line->find("Upgrade Successful") != std::string::npos) ++upgraded;
        said += (said.empty() ? "" : " / ") + *line;
    }
    if (!WIFEXITED(flashExit->status) || WEXITSTATUS(flashExit->status) != 0 || upgraded != devices) {
        std::string deviceSaid;
        for (const auto& lines : deviceLines) {
            while (auto line = lines->Next(Clock::now() + std::chrono::milliseconds(500)))
                deviceSaid += "\n    device: " + *line;
        }
        std::fprintf(stderr, "tolvane-bench-update: the update failed after %.3f s: flasher exit %d, \"%s\"%s\n",
                     result.wall, WIFEXITED(flashExit->status) ? WEXITSTATUS(flashExit->status) : -1, said.c_str(),
                     deviceSaid.c_str());
        return result;
    }

    // Each device leaves on its own shortly after the verify; it must have seen every data frame.
    const std::string expected = " data=" + std::to_string(dataFrames) + " ";
    for (int i = 0; i < devices; ++i) {
        bool verified = false;
        std::string stats;
        while (auto line = deviceLines[i]->Next(Clock::now() + std::chrono::seconds(5))) {
            if (line->rfind("VERIFY ok", 0) == 0) verified = true;
            if (line->rfind("STATS ", 0) == 0) stats = *line;
        }
        const auto deviceExit = WaitExit(devicePids[i], Clock::now() + std::chrono::seconds(5));
        if (deviceExit) {
            children.Reaped(devicePids[i]);
            result.simCpu += Seconds(deviceExit->usage.ru_utime) + Seconds(deviceExit->usage.ru_stime);
        }
        if (!verified || stats.find(expected) == std::string::npos) {
            std::fprintf(stderr, "tolvane-bench-update: device %d did not confirm the update (%s)\n", i + 1,
                         stats.c_str());
            return result;
        }
    }
    // The devices' CPU time runs on a little past the flasher's exit; close enough at this scale.
    result.background = std::max(0.0, (busyDuring - result.cpu - result.simCpu) / result.wall);
    result.ok = true;
    return result;
}

// ---- what the machine itself costs ----

struct Latency {
    double mean = 0, p50 = 0, p90 = 0, p99 = 0;  // microseconds
};

Latency Summarise(std::vector<double> values) {
    Latency l;
    if (values.empty()) return l;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) sum += v;
    l.mean = sum / static_cast<double>(values.size());
    l.p50 = values[values.size() / 2];
    l.p90 = values[values.size() * 9 / 10];
    l.p99 = values[values.size() * 99 / 100];
    return l;
}

// A stop-and-wait exchange costs two hops over the pseudo-terminal, each waking a process
// that slept. This times that alone: a child echoes what the parent writes, and both sleep
// between rounds, as the updater and the device do while a frame is on the line.
std::optional<Latency> IdleRoundTrip(int rounds) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return std::nullopt;
    const char* name = ptsname(master);
    const int port = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios tio{};
    if (port < 0 || tcgetattr(port, &tio) != 0) {
        ::close(master);
        return std::nullopt;
    }
    cfmakeraw(&tio);
    tcsetattr(port, TCSANOW, &tio);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(master);
        uint8_t echo[256];
        for (;;) {
            const ssize_t n = ::read(port, echo, sizeof echo);
            if (n <= 0 || ::write(port, echo, static_cast<size_t>(n)) != n) _exit(0);
        }
    }
    ::close(port);
    std::vector<double> times;
    uint8_t reply[kStatusReplySize] = {};
    for (int i = 0; i < rounds && child > 0; ++i) {
        usleep(2000);
        const auto start = Clock::now();
        if (::write(master, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
        size_t got = 0;
        while (got < sizeof reply) {
            pollfd pfd{master, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0) break;
            const ssize_t n = ::read(master, reply, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof reply) break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(master);  // the child's read fails and it leaves
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (times.size() != static_cast<size_t>(rounds)) return std::nullopt;
    return Summarise(times);
}

// ---- reporting ----

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Each figure's median over the runs, on its own.
RunResult Medians(const std::vector<RunResult>& runs) {
    auto of = [&](auto field) {
        std::vector<double> values;
        for (const RunResult& r : runs) values.push_back(static_cast<double>(field(r)));
        return Median(values);
    };
    RunResult m;
    m.ok = true;
    m.wall = of([](const RunResult& r) { return r.wall; });
    m.cpu = of([](const RunResult& r) { return r.cpu; });
    m.simCpu = of([](const RunResult& r) { return r.simCpu; });
    m.voluntary = static_cast<long>(of([](const RunResult& r) { return r.voluntary; }));
    m.involuntary = static_cast<long>(of([](const RunResult& r) { return r.involuntary; }));
    m.background = of([](const RunResult& r) { return r.background; });
    return m;
}

// Waits, up to `seconds`, for a half-second in which other programs kept the CPUs nearly idle.
void WaitForQuiet(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        const double before = MachineBusySeconds();
        usleep(500'000);
        if ((MachineBusySeconds() - before) / 0.5 < kBusyMachine) return;
    }
}

std::optional<std::vector<RunResult>> Repeat(const Options& o, const std::string& image, uint32_t baud,
                                             const LineBudget& budget, const char* what) {
    std::vector<RunResult> runs;
    for (int i = 0; i < o.runs; ++i) {
        if (o.quietWait > 0) WaitForQuiet(o.quietWait);
        std::fprintf(stderr, "  %s run %d/%d ...\n", what, i + 1, o.runs);
        const RunResult r = RunUpdate(o, image, baud, budget.dataFrames, budget.Bound() + 2.0);
        if (!r.ok) return std::nullopt;
        runs.push_back(r);
    }
    return runs;
}

// A table with one row per run and a row of medians. `first` gives the columns that differ
// between the modes; the flasher's CPU, the device's CPU, the flasher's context switches and
// the other load on the machine follow.
template <typename First>
void PrintTable(const std::vector<RunResult>& runs, double mib, const char* firstHeading, First first) {
    std::printf("  %-7s %s %8s %10s %8s %7s %7s %7s\n", "run", firstHeading, "cpu s", "cpu s/MiB", "dev cpu", "vol cs",
                "inv cs", "bg cpu");
    auto row = [&](const std::string& label, const RunResult& r) {
        std::printf("  %-7s ", label.c_str());
        first(r);
        std::printf(" %8.3f %10.4f %8.3f %7ld %7ld %7.2f\n", r.cpu, r.cpu / mib, r.simCpu, r.voluntary, r.involuntary,
                    r.background);
    };
    for (size_t i = 0; i < runs.size(); ++i) row(std::to_string(i + 1), runs[i]);
    const RunResult m = Medians(runs);
    row("median", m);
    if (m.background > kBusyMachine) {
        std::printf(
            "  WARNING: other programs kept %.2f CPUs busy; these figures say more about them than about the update\n",
            m.background);
    }
}

class TempImage {
public:
    bool Write(const tools::Bytes& bytes) {
        char name[] = "/tmp/tolvane-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return false;
        m_path = name;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return done == bytes.size();
    }
    ~TempImage() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Unpaced: the data rate with the pauses taken out, and the fixed costs from a probe image.
bool RunUnpaced(const Options& o, const std::vector<uint32_t>& lengths, const std::string& image, double mib) {
    const LineBudget budget = BudgetFor(lengths, 0);
    const auto runs = Repeat(o, image, 0, budget, "unpaced");
    if (!runs) return false;
    // The same regions with one data frame each: what an update costs besides its data.
    const std::vector<uint32_t> probeLengths(lengths.size(), REGION_DATA_MAX);
    const LineBudget probeBudget = BudgetFor(probeLengths, 0);
    TempImage probeImage;
    if (!probeImage.Write(MakeImage(probeLengths))) return false;
    const auto probes = Repeat(o, probeImage.Path(), 0, probeBudget, "probe");
    if (!probes) return false;

    const double pauses = budget.pauseSeconds;
    std::printf("\nUnpaced (the line adds no time): %u pause(s) of %.3f s taken out\n", budget.pauses, kPauseSeconds);
    PrintTable(*runs, mib, "   wall s wall-pause rate MiB/s", [&](const RunResult& r) {
        std::printf("%8.3f %10.3f %10.2f", r.wall, r.wall - pauses, mib / (r.wall - pauses));
    });
    const double wall = Medians(*runs).wall;
    const double probeWall = Medians(*probes).wall;
    std::printf("  probe image (%zu region(s) of %u bytes), wall s:", probeLengths.size(), REGION_DATA_MAX);
    for (const RunResult& r : *probes) std::printf(" %.3f", r.wall);
    std::printf("; median %.3f, so %.3f s of fixed costs besides the pause(s)\n", probeWall,
                probeWall - probeBudget.pauseSeconds);
    const double netMiB = (static_cast<double>(o.size) - REGION_DATA_MAX * static_cast<double>(lengths.size())) / kMiB;
    const double frames = static_cast<double>(budget.dataFrames - probeBudget.dataFrames);
    std::printf("  steady data rate (image minus probe): %.2f MiB/s, %.1f us per data frame and its reply\n",
                netMiB / (wall - probeWall), (wall - probeWall) * 1e6 / frames);
    return true;
}

// Paced: the measured time against the least time the line allows. Sets `missed` when a
// target is missed.
bool RunPaced(const Options& o, const std::vector<uint32_t>& lengths, const std::string& image, double mib,
              bool& missed) {
    const LineBudget budget = BudgetFor(lengths, o.baud);
    const auto runs = Repeat(o, image, o.baud, budget, "paced");
    if (!runs) return false;
    const double bound = budget.Bound();
    const uint64_t otherFrames = 4 + lengths.size();  // identify, begin, a header per region, end, verify
    std::printf("\nPaced at %u bit/s, 10 bits a byte\n", o.baud);
    std::printf("  bound: wire %.3f s + pauses %u x %.3f s = %.3f s\n", budget.wireSeconds, budget.pauses,
                kPauseSeconds, bound);
    std::printf("         (%llu bytes out in %llu data frames and %llu others, %llu bytes back in as many replies)\n",
                static_cast<unsigned long long>(budget.updaterBytes),
                static_cast<unsigned long long>(budget.dataFrames), static_cast<unsigned long long>(otherFrames),
                static_cast<unsigned long long>(budget.deviceBytes));
    PrintTable(*runs, mib, "   wall s  bound s overhead%", [&](const RunResult& r) {
        std::printf("%8.3f %8.3f %9.2f", r.wall, bound, (r.wall - bound) / bound * 100.0);
    });
    const RunResult m = Medians(*runs);
    const double overhead = (m.wall - bound) / bound * 100.0;
    const bool timeOk = overhead < o.maxOverheadPercent;
    const bool cpuOk = m.cpu / mib < o.maxCpuPerMiB;
    const double exchanges = static_cast<double>(budget.dataFrames + otherFrames);
    std::printf("  over the bound: %.3f s, %.1f us per frame and its reply\n", m.wall - bound,
                (m.wall - bound) * 1e6 / exchanges);
    if (const auto hop = IdleRoundTrip(kRoundTripSamples)) {
        std::printf(
            "  this machine: a %u-byte round trip between two sleeping processes over a pseudo-terminal\n"
            "    takes mean %.0f us (p50 %.0f, p90 %.0f, p99 %.0f); times %.0f exchanges: %.3f s, %.2f %% of the "
            "bound\n",
            kStatusReplySize, hop->mean, hop->p50, hop->p90, hop->p99, exchanges, hop->mean * exchanges / 1e6,
            hop->mean * exchanges / 1e6 / bound * 100.0);
    }
    std::printf("  target time: overhead %.2f %% < %.2f %%: %s\n", overhead, o.maxOverheadPercent,
                timeOk ? "met" : "MISSED");
    std::printf("  target CPU:  %.4f s/MiB < %.4f s/MiB: %s\n", m.cpu / mib, o.maxCpuPerMiB, cpuOk ? "met" : "MISSED");
    missed = !timeOk || !cpuOk;
    return true;
}

// Several devices through one flasher: `stationDevices` paced devices against one device
// alone, run by run in turn so both meet the same machine, then `manyDevices` unpaced. Sets
// `missed` when a target is missed: the several devices' wall time at most 1.05 times the one
// device's, the flasher's CPU per device and MiB at most 1.2 times the one device's.
bool RunStation(const Options& o, const std::vector<uint32_t>& lengths, const std::string& image, double mib,
                bool& missed) {
    const LineBudget budget = BudgetFor(lengths, o.baud);
    std::vector<RunResult> ones;
    std::vector<RunResult> several;
    for (int i = 0; i < o.runs; ++i) {
        if (o.quietWait > 0) WaitForQuiet(o.quietWait);
        std::fprintf(stderr, "  station run %d/%d: 1 device, then %d ...\n", i + 1, o.runs, o.stationDevices);
        const RunResult one = RunUpdate(o, image, o.baud, budget.dataFrames, budget.Bound() + 2.0, 1);
        if (!one.ok) return false;
        ones.push_back(one);
        if (o.quietWait > 0) WaitForQuiet(o.quietWait);
        const RunResult many = RunUpdate(o, image, o.baud, budget.dataFrames, budget.Bound() + 2.0, o.stationDevices);
        if (!many.ok) return false;
        several.push_back(many);
    }
    const RunResult one = Medians(ones);
    const RunResult many = Medians(several);
    const double oneCpu = one.cpu / mib;
    const double manyCpu = many.cpu / (mib * o.stationDevices);
    std::printf("\nSeveral devices at once, paced at %u bit/s (medians of %d runs; bound for one device %.3f s)\n",
                o.baud, o.runs, budget.Bound());
    std::printf("  %-10s %8s %8s %16s %8s %7s %7s %7s\n", "devices", "wall s", "cpu s", "cpu s/dev/MiB", "dev cpu",
                "vol cs", "inv cs", "bg cpu");
    const auto row = [&](int devices, const RunResult& r, double cpuPerDeviceMiB) {
        std::printf("  %-10d %8.3f %8.3f %16.4f %8.3f %7ld %7ld %7.2f\n", devices, r.wall, r.cpu, cpuPerDeviceMiB,
                    r.simCpu, r.voluntary, r.involuntary, r.background);
    };
    row(1, one, oneCpu);
    row(o.stationDevices, many, manyCpu);
    const double wallRatio = many.wall / one.wall;
    const double cpuRatio = manyCpu / oneCpu;
    const bool wallOk = wallRatio <= 1.05;
    const bool cpuOk = cpuRatio <= 1.2;
    std::printf("  target wall: %d devices / 1 device = %.3f <= 1.05: %s\n", o.stationDevices, wallRatio,
                wallOk ? "met" : "MISSED");
    std::printf("  target CPU:  per device and MiB, %d devices / 1 device = %.3f <= 1.2: %s\n", o.stationDevices,
                cpuRatio, cpuOk ? "met" : "MISSED");
    missed = !wallOk || !cpuOk;

    const LineBudget unpaced = BudgetFor(lengths, 0);
    std::vector<RunResult> manyRuns;
    for (int i = 0; i < o.runs; ++i) {
        if (o.quietWait > 0) WaitForQuiet(o.quietWait);
        std::fprintf(stderr, "  station run %d/%d: %d devices unpaced ...\n", i + 1, o.runs, o.manyDevices);
        const RunResult r =
            RunUpdate(o, image, 0, unpaced.dataFrames, unpaced.Bound() + 2.0 * o.manyDevices, o.manyDevices);
        if (!r.ok) return false;
        manyRuns.push_back(r);
    }
    const double total = mib * o.manyDevices;
    std::printf("\n%d devices at once, unpaced (%.1f MiB in all)\n", o.manyDevices, total);
    std::printf("  %-7s %8s %10s %8s %10s %8s %7s\n", "run", "wall s", "MiB/s", "cpu s", "cpu s/MiB", "dev cpu",
                "bg cpu");
    const auto manyRow = [&](const std::string& label, const RunResult& r) {
        std::printf("  %-7s %8.3f %10.2f %8.3f %10.4f %8.3f %7.2f\n", label.c_str(), r.wall, total / r.wall, r.cpu,
                    r.cpu / total, r.simCpu, r.background);
    };
    for (size_t i = 0; i < manyRuns.size(); ++i) manyRow(std::to_string(i + 1), manyRuns[i]);
    manyRow("median", Medians(manyRuns));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Usage(stderr);
        return 64;
    }
    // SIGCHLD stays blocked so that WaitExit can sleep on it without losing one.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const auto lengths = RegionLengths(o.size, o.regions);
    const double mib = static_cast<double>(o.size) / kMiB;
    TempImage image;
    if (!image.Write(MakeImage(lengths))) {
        std::fputs("tolvane-bench-update: cannot write the image\n", stderr);
        return 1;
    }

    double load[3] = {};
    getloadavg(load, 3);
    std::printf(
        "Tolvane update benchmark: %u data bytes (%.3f MiB) in %u region(s), %d run(s) a row, medians per column\n",
        o.size, mib, o.regions, o.runs);
    std::printf("  flasher: %s\n  device:  %s", o.flash.c_str(), o.simdev.c_str());
    for (const std::string& a : o.deviceArgs) std::printf(" %s", a.c_str());
    std::printf("\n  %ld CPUs, load average %.2f at the start; \"bg cpu\": CPUs kept busy by other programs\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    std::fflush(stdout);

    bool missed = false;
    bool ok = true;
    if (o.unpaced) ok = RunUnpaced(o, lengths, image.Path(), mib);
    std::fflush(stdout);
    if (ok && o.paced) ok = RunPaced(o, lengths, image.Path(), mib, missed);
    if (ok && o.station) ok = RunStation(o, lengths, image.Path(), mib, missed);
    if (!ok) {
        std::puts("\nbenchmark FAILED: an update did not complete");
        return 2;
    }
    return o.check && missed ? 1 : 0;
}
