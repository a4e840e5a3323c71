// tolvane-soak: many updates with tolvane-flash against tolvane-simdev over pseudo-terminals,
// in real time, each with one seeded fault of the device or the line. Every run is held to the
// outcome its plan predicts (tests/soak/soak_plan.h); a success counts only if the device's
// flash holds exactly the image. Prints every mismatch with the seed that repeats it, then a
// table of outcomes by fault kind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/soak_plan.h"
#include "update/frame_layout.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::soak;

namespace {

// The text the flasher prints for each code.
constexpr const char* kResultTexts[] = {
    "Upgrade Successful",    "Error Opening Port", "File System Error", "Communication Error",
    "Communication Timeout", "Invalid Response",   "Not Allowed",       "Operation Failed",
    "Programming Error",     "Verification Error", "Memory Error",      "Broken Update Package",
};
constexpr int kCodes = 12;

std::atomic<bool> g_interrupted{false};
void OnInterrupt(int) { g_interrupted = true; }

struct Options {
    uint32_t seed = 1;
    uint32_t runs = 100;
    unsigned jobs = 2;
    std::optional<FaultKind> kind;
    bool cycleKinds = false;
    std::string build;
    std::string work;
    bool keep = false;
    bool dryRun = false;
    bool quiet = false;
};

void Usage(FILE* out) {
    std::fputs(
        "usage: tolvane-soak [options]\n"
        "Runs tolvane-flash against tolvane-simdev over pseudo-terminals, one seeded fault a run,\n"
        "and checks each outcome against the one its fault calls for.\n"
        "  --seed N      seed of the first run; run i has seed N+i (default 1)\n"
        "  --runs N      number of runs (default 100)\n"
        "  --jobs N      runs at a time (default 2)\n"
        "  --kind NAME   only this fault kind (see --list-kinds)\n"
        "  --each-kind   run i gets kind i modulo the number of kinds, so few runs cover them all\n"
        "  --build DIR   build directory holding cli/tolvane-flash and tools/tolvane-simdev\n"
        "                (default: the one this program was built in)\n"
        "  --work DIR    where runs keep their files (default: a new directory in $TMPDIR)\n"
        "  --keep        keep the files of passing runs too (failing runs are always kept)\n"
        "  --dry-run     print each run's plan and expected outcome without running it\n"
        "  --quiet       no progress lines\n"
        "  --list-kinds  print the fault kinds\n"
        "Exit status: 0 when every run ended as expected, 1 otherwise, 64 for bad arguments.\n",
        out);
}

std::optional<uint64_t> Number(const char* text) {
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return std::nullopt;
    return value;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](uint64_t max) -> std::optional<uint64_t> {
            ++i;
            const auto n = Number(value);
            return n && *n <= max ? n : std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--list-kinds") {
            for (int k = 0; k < static_cast<int>(FaultKind::Count); ++k) std::puts(KindName(static_cast<FaultKind>(k)));
            std::exit(0);
        } else if (arg == "--seed") {
            const auto n = number(UINT32_MAX);
            if (!n) return false;
            o.seed = static_cast<uint32_t>(*n);
        } else if (arg == "--runs") {
            const auto n = number(10'000'000);
            if (!n) return false;
            o.runs = static_cast<uint32_t>(*n);
        } else if (arg == "--jobs") {
            const auto n = number(64);
            if (!n || *n == 0) return false;
            o.jobs = static_cast<unsigned>(*n);
        } else if (arg == "--kind") {
            ++i;
            o.kind = value ? KindByName(value) : std::nullopt;
            if (!o.kind) return false;
        } else if (arg == "--each-kind") {
            o.cycleKinds = true;
        } else if (arg == "--build" || arg == "--work") {
            ++i;
            if (!value) return false;
            (arg == "--build" ? o.build : o.work) = value;
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--dry-run") {
            o.dryRun = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else {
            return false;
        }
    }
    return true;
}

double Seconds(uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteBytes(const fs::path& path, const tools::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Starts `args` with standard output and error going to files; 0 if it could not start.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err == out) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

// Waits up to `timeoutMs` for `pid` to end; its wait status, or nothing if it is still running.
std::optional<int> WaitFor(pid_t pid, uint64_t timeoutMs) {
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (NowMs() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends a child for good: a polite signal, then a hard one.
void Stop(pid_t pid, uint64_t graceMs) {
    ::kill(pid, SIGTERM);
    if (WaitFor(pid, graceMs)) return;
    ::kill(pid, SIGKILL);
    WaitFor(pid, 5000);
}

std::string Line(const std::string& log, const std::string& prefix, bool last) {
    std::istringstream in(log);
    std::string line, found;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            found = line;
            if (!last) break;
        }
    }
    return found;
}

// MD5 of the regions' data, headers left out: what the device reports for its flash.
std::string ExpectedFlashDigest(const RunPlan& plan) {
    tools::Bytes data;
    size_t offset = 0;
    for (uint32_t length : plan.regionLengths) {
        offset += REGION_HEADER_SIZE;
        data.insert(data.end(), plan.selected.begin() + static_cast<std::ptrdiff_t>(offset),
                    plan.selected.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    return tools::HexDigest(tools::DigestOf(data));
}

struct RunResult {
    uint32_t seed = 0;
    FaultKind kind = FaultKind::None;
    int code = -1;  // -1: no exit code (hang, crash)
    uint64_t elapsedMs = 0;
    bool hang = false;
    bool falseSuccess = false;
    bool forged = false;
    bool failed = false;
    std::string why;
};

struct Paths {
    std::string flash;
    std::string simdev;
    fs::path work;
};

std::string ImageText(const RunPlan& plan) {
    std::string text = std::to_string(plan.regionLengths.size()) + " region(s) [";
    for (size_t i = 0; i < plan.regionLengths.size(); ++i)
        text += (i ? " " : "") + std::to_string(plan.regionLengths[i]);
    text += "]";
    if (plan.container) text += " in a container, variant " + std::to_string(plan.variant);
    if (plan.faults.line.baud != 0) text += ", paced at " + std::to_string(plan.faults.line.baud) + " bit/s";
    return text;
}

RunResult RunOne(const RunPlan& plan, const Paths& paths, bool keep) {
    RunResult result;
    result.seed = plan.seed;
    result.kind = plan.kind;
    const fs::path dir = paths.work / ("seed-" + std::to_string(plan.seed));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    auto fail = [&](const std::string& why) {
        result.failed = true;
        result.why += (result.why.empty() ? "" : "; ") + why;
    };
    if (!WriteBytes(dir / "image.bin", plan.file) || !WriteBytes(dir / "expected.bin", plan.selected)) {
        fail("cannot write the run's files in " + dir.string());
        return result;
    }

    std::vector<std::string> device = {paths.simdev};
    for (const auto& a : plan.SimdevArguments()) device.push_back(a);
    device.insert(device.end(), {"--link", (dir / "port").string(), "--expect", (dir / "expected.bin").string()});
    const pid_t simdev = Spawn(device, dir / "device.log", dir / "device.log");
    if (simdev == 0) {
        fail("cannot start " + paths.simdev);
        return result;
    }
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        ready = ReadText(dir / "device.log").find("PORT ") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        Stop(simdev, 2000);
        fail("the simulated device printed no port");
        return result;
    }

    const uint64_t start = NowMs();
    const pid_t flasher = Spawn(
        {paths.flash, "-q", "--allow-more-regions", "--port", (dir / "port").string(), (dir / "image.bin").string()},
        dir / "flash.out", dir / "flash.err");
    if (flasher == 0) {
        Stop(simdev, 2000);
        fail("cannot start " + paths.flash);
        return result;
    }
    const auto status = WaitFor(flasher, plan.boundMs);
    result.elapsedMs = NowMs() - start;
    if (!status) {
        ::kill(flasher, SIGKILL);
        WaitFor(flasher, 5000);
        result.hang = true;
        fail("HANG: still running after " + std::to_string(plan.boundMs) + " ms");
    } else if (WIFEXITED(*status)) {
        result.code = WEXITSTATUS(*status);
    } else {
        fail("the flasher died of signal " + std::to_string(WIFSIGNALED(*status) ? WTERMSIG(*status) : -1));
    }
    // The device may be in the middle of a restart pause; it leaves once that is over.
    Stop(simdev, 15000);

    const std::string log = ReadText(dir / "device.log");
    const std::string lineReport = Line(log, "LINE ", true);
    const auto forged = lineReport.find("forged=");
    result.forged = forged != std::string::npos && std::atoi(lineReport.c_str() + forged + 7) > 0;

    if (result.code >= 0) {
        const bool known = result.code < kCodes;
        const std::string printed = ReadText(dir / "flash.out");
        if (!known || printed != std::string(kResultTexts[result.code]) + "\n") {
            fail("printed '" + printed.substr(0, printed.find('\n')) + "' for code " + std::to_string(result.code));
        }
        const bool anyCode = plan.anyCodeIfForged && result.forged;
        if (!plan.expected.count(result.code) && !(anyCode && known)) {
            fail("code " + std::to_string(result.code) + ", expected " + CodeSet(plan.expected));
        }
        if (result.code == 0) {
            const std::string verify = Line(log, "VERIFY ", true);
            const std::string flash = Line(log, "FLASH ", true);
            const std::string digest = "md5=" + ExpectedFlashDigest(plan);
            if (verify.rfind("VERIFY ok ", 0) != 0 || flash != "FLASH exact" ||
                verify.find(digest) == std::string::npos) {
                result.falseSuccess = true;
                fail("FALSE SUCCESS: device reports '" + verify + "', '" + flash + "'");
            }
        }
        if (result.elapsedMs < plan.minMs) {
            fail("ended after " + std::to_string(result.elapsedMs) + " ms, sooner than the " +
                 std::to_string(plan.minMs) + " ms its timeouts and pauses take");
        }
    }
    if (!result.failed && !keep) fs::remove_all(dir, ignored);
    return result;
}

struct KindRow {
    uint32_t runs = 0;
    uint32_t matches = 0;
    uint32_t hangs = 0;
    uint32_t falseSuccesses = 0;
    uint32_t forged = 0;
    uint64_t totalMs = 0;
    uint64_t maxMs = 0;
    std::map<int, uint32_t> codes;
    std::set<int> expected;
};

std::string CodesText(const std::map<int, uint32_t>& codes) {
    std::string text;
    for (const auto& [code, count] : codes) {
        text += (text.empty() ? "" : " ") + (code < 0 ? std::string("none") : std::to_string(code)) + "x" +
                std::to_string(count);
    }
    return text;
}

void PrintTable(const std::vector<RunResult>& results, const std::vector<std::set<int>>& expectedByRun, uint64_t wallMs,
                const Options& options) {
    std::map<FaultKind, KindRow> rows;
    KindRow total;
    for (size_t i = 0; i < results.size(); ++i) {
        const RunResult& r = results[i];
        for (KindRow* row : {&rows[r.kind], &total}) {
            ++row->runs;
            row->matches += r.failed ? 0 : 1;
            row->hangs += r.hang ? 1 : 0;
            row->falseSuccesses += r.falseSuccess ? 1 : 0;
            row->forged += r.forged ? 1 : 0;
            row->totalMs += r.elapsedMs;
            row->maxMs = std::max(row->maxMs, r.elapsedMs);
            ++row->codes[r.code];
            row->expected.insert(expectedByRun[i].begin(), expectedByRun[i].end());
        }
    }
    std::printf("\n%-18s %5s %7s %5s %6s %7s %7s %7s  %-22s %s\n", "fault kind", "runs", "matched", "hangs", "false0",
                "forged", "mean s", "max s", "expected codes", "codes seen (code x runs)");
    auto print = [](const char* name, const KindRow& row) {
        std::printf("%-18s %5u %7u %5u %6u %7u %7.1f %7.1f  %-22s %s\n", name, row.runs, row.matches, row.hangs,
                    row.falseSuccesses, row.forged, row.runs ? Seconds(row.totalMs / row.runs) : 0.0,
                    Seconds(row.maxMs), CodeSet(row.expected).c_str(), CodesText(row.codes).c_str());
    };
    for (const auto& [kind, row] : rows) print(KindName(kind), row);
    print("all", total);
    std::printf("\nseeds %u..%u, %u runs, %u jobs, wall time %.1f s; %u mismatches\n", options.seed,
                options.seed + options.runs - 1, total.runs, options.jobs, Seconds(wallMs), total.runs - total.matches);
}

std::string DefaultBuildDir(const char* argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self = fs::absolute(argv0);
    // BUILD/tests/soak/tolvane-soak
    return self.parent_path().parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(stderr);
        return 64;
    }
    if (options.kind && options.cycleKinds) {
        Usage(stderr);
        return 64;
    }
    auto kindOf = [&options](uint32_t index) -> std::optional<FaultKind> {
        if (options.cycleKinds) return static_cast<FaultKind>(index % static_cast<uint32_t>(FaultKind::Count));
        return options.kind;
    };
    if (options.dryRun) {
        for (uint32_t i = 0; i < options.runs; ++i) {
            const RunPlan plan = MakePlan(options.seed + i, kindOf(i));
            std::printf("seed %u: %s (%s); %s; expect %s%s, %u..%u ms\n", plan.seed, KindName(plan.kind),
                        plan.detail.c_str(), ImageText(plan).c_str(), CodeSet(plan.expected).c_str(),
                        plan.anyCodeIfForged ? " (any if forged)" : "", plan.minMs, plan.boundMs);
        }
        return 0;
    }

    Paths paths;
    const std::string build = options.build.empty() ? DefaultBuildDir(argv[0]) : options.build;
    paths.flash = (fs::path(build) / "cli" / "tolvane-flash").string();
    paths.simdev = (fs::path(build) / "tools" / "tolvane-simdev").string();
    for (const auto& tool : {paths.flash, paths.simdev}) {
        if (::access(tool.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "tolvane-soak: %s is missing (build it, or give --build)\n", tool.c_str());
            return 64;
        }
    }
    if (options.work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-soak.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("tolvane-soak: mkdtemp");
            return 1;
        }
        paths.work = pattern;
    } else {
        paths.work = options.work;
        fs::create_directories(paths.work);
    }

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::vector<std::optional<RunResult>> results(options.runs);
    std::vector<std::set<int>> expected(options.runs);
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> done{0};
    std::mutex output;
    const uint64_t start = NowMs();
    auto worker = [&]() {
        for (;;) {
            const uint32_t index = next++;
            if (index >= options.runs || g_interrupted) return;
            const std::optional<FaultKind> kind = kindOf(index);
            const RunPlan plan = MakePlan(options.seed + index, kind);
            expected[index] = plan.expected;
            const RunResult result = RunOne(plan, paths, options.keep);
            results[index] = result;
            const uint32_t finished = ++done;
            std::lock_guard<std::mutex> guard(output);
            if (result.failed) {
                std::printf(
                    "MISMATCH seed %u, %s (%s); %s: %s [%llu ms, bound %u ms]\n  files: %s\n  repeat: tolvane-soak "
                    "--seed %u --runs 1%s%s\n",
                    plan.seed, KindName(plan.kind), plan.detail.c_str(), ImageText(plan).c_str(), result.why.c_str(),
                    static_cast<unsigned long long>(result.elapsedMs), plan.boundMs,
                    (paths.work / ("seed-" + std::to_string(plan.seed))).c_str(), plan.seed, kind ? " --kind " : "",
                    kind ? KindName(*kind) : "");
                std::fflush(stdout);
            }
            if (!options.quiet && (finished % 25 == 0 || finished == options.runs)) {
                std::fprintf(stderr, "[%u/%u] %.0f s\n", finished, options.runs, Seconds(NowMs() - start));
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < options.jobs; ++j) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    const uint64_t wallMs = NowMs() - start;

    // Runs that never started (interrupted) are left out of the table.
    std::vector<RunResult> ran;
    std::vector<std::set<int>> ranExpected;
    bool anyFailed = false;
    for (uint32_t i = 0; i < options.runs; ++i) {
        if (!results[i]) continue;
        ran.push_back(*results[i]);
        ranExpected.push_back(expected[i]);
        anyFailed = anyFailed || results[i]->failed;
    }
    PrintTable(ran, ranExpected, wallMs, options);
    std::error_code ignored;
    if (!anyFailed && !options.keep && options.work.empty()) fs::remove_all(paths.work, ignored);
    if (g_interrupted) {
        std::puts("interrupted");
        return 1;
    }
    return anyFailed ? 1 : 0;
}
