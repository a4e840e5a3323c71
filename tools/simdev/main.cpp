// tolvane-simdev: a simulated Quarnel device at the far end of a pseudo-terminal pair.
// It prints "PORT <path>" for the updater to open, answers the update protocol, and prints a
// "VERIFY" line for every verify request it answers (with a "FLASH" line comparing the flash
// with an expected image, if given one). At exit it prints "LINE" and "STATS" lines.
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "update/version.h"
#include "tools/file_bytes.h"
#include "update/device/device_model.h"
#include "update/device/line_schedule.h"
#include "tools/simdev/pty_device.h"

using namespace tolvane;
using namespace tolvane::sim;

namespace {

// This is the type that a signal handler may portably write; the loops in Run poll it.
volatile sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }

// The steady clock does not jump when the system time is set, so due times stay comparable.
uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Options {
    uint8_t variant = 0x01;
    uint32_t flashSize = DEFAULT_FLASH_SIZE;
    std::string link;
    DeviceFaults faults;
    LineFaults line;
    double restartSeconds = 0.0;
    // Zero means the device never vanishes, which is why the parser refuses 0 as a value.
    uint64_t vanishAfter = 0;
    uint32_t seed = 1;
    // UINT32_MAX stands for no late frame: a 32-bit frame count can never exceed it, so the test
    // in Run stays false. The parser refuses it as a frame number.
    uint32_t lateFrame = UINT32_MAX;
    uint32_t lateUs = 0;
    bool exitAfterVerify = false;
    std::string dump;
    std::string expect;
};

// The caller picks the stream: standard output when help was asked for, standard error after bad
// arguments.
void Usage(FILE* out) {
    std::fputs(
        "usage: tolvane-simdev [options]\n"
        "Plays a Quarnel device on a pseudo-terminal; prints \"PORT <path>\" for the updater.\n"
        "  --variant N            variant byte of the identity reply (default 1; 0x.. for hex)\n"
        "  --link PATH            keep a symbolic link to the port at PATH (needed for restarts)\n"
        "  --flash-size BYTES     simulated flash size (default 16 MiB at 0x08000000)\n"
        "  --silent               answer nothing\n"
        "  --faults-from N        hold the device's faults above and below (not those of the\n"
        "                         line) back until request frame N (0 = the first; resends count)\n"
        "  --refuse-begin N       refuse the next N begin stages (likewise --refuse-end,\n"
        "                         --refuse-verify, --refuse-block for headers and data frames)\n"
        "  --wrong-echo N         echo a wrong address in the next N data acknowledgements\n"
        "  --wrong-digest N       report a wrong digest for the next N region headers\n"
        "  --wrong-length N       send the next N replies one byte short\n"
        "  --restart-on-verify S  refuse the first verify, vanish, return after S seconds\n"
        "  --vanish-after BYTES   vanish for good after receiving that many bytes\n"
        "  --drop P               drop each reply byte with probability P\n"
        "  --corrupt P            flip a bit in each reply byte with probability P\n"
        "  --split                send replies in pieces with short gaps\n"
        "  --delay MS             wait MS milliseconds before each reply\n"
        "  --late-reply N:MS      hold the reply to request frame N (0 = the first) back MS\n"
        "                         milliseconds more; the replies after it wait behind it\n"
        "  --baud RATE            pace both directions at RATE bit/s, 10 bits a byte\n"
        "  --seed N               seed for the random faults (default 1)\n"
        "  --exit-after-verify    exit once a verify has succeeded\n"
        "  --dump FILE            at exit, write the data of every region received to FILE\n"
        "  --expect IMAGE         at every verify, compare the flash with the regions of IMAGE\n"
        "                         (after section selection) and print \"FLASH exact\" or what differs\n"
        "Exit status: 0 when ended by a signal (or --exit-after-verify), 1 when the pseudo-terminal\n"
        "or a file fails, 64 for bad arguments.\n",
        out);
}

// Base 0 lets the prefix choose the notation, so "16", "0x10" and "020" all give 16. The whole
// text must be a number: an empty text or trailing characters give nothing.
std::optional<uint64_t> Number(const char* text) {
    char* end = nullptr;
    // strtoull reports overflow through errno but does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return std::nullopt;
    return value;
}

// No upper limit is set here because the same parser reads seconds for --restart-on-verify; --drop
// and --corrupt check against 1 themselves.
std::optional<double> Fraction(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0.0) return std::nullopt;
    return value;
}

// Fills `o` from left to right, so a repeated option keeps its last value. On false some fields
// may already have changed, and Run then stops with status 64 without using them.
bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` onto the value, so the loop does not read it again as an option. Gives null
        // when the option is the last argument.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // Stores the value only if it is present, well formed and fits 32 bits; otherwise the
        // field keeps its old value.
        auto count = [&](uint32_t& field) {
            const char* v = next();
            auto n = v ? Number(v) : std::nullopt;
            if (!n || *n > UINT32_MAX) return false;
            field = static_cast<uint32_t>(*n);
            return true;
        };
        // Help and version leave at once, before any later argument is looked at and before a port
        // exists that would need removing.
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("tolvane-simdev %s\n", std::string(ProgramVersion()).c_str());
            std::exit(0);
        } else if (arg == "--variant") {
            const char* v = next();
            auto n = v ? Number(v) : std::nullopt;
            if (!n || *n > 255) return false;
            o.variant = static_cast<uint8_t>(*n);
        } else if (arg == "--link") {
            const char* v = next();
            if (!v) return false;
            o.link = v;
        } else if (arg == "--flash-size") {
            if (!count(o.flashSize) || o.flashSize == 0) return false;
        } else if (arg == "--silent") {
            o.faults.silent = true;
        } else if (arg == "--faults-from") {
            if (!count(o.faults.from)) return false;
        } else if (arg == "--refuse-begin") {
            if (!count(o.faults.refuseBegin)) return false;
        } else if (arg == "--refuse-end") {
            if (!count(o.faults.refuseEnd)) return false;
        } else if (arg == "--refuse-verify") {
            if (!count(o.faults.refuseVerify)) return false;
        } else if (arg == "--refuse-block") {
            if (!count(o.faults.refuseBlock)) return false;
        } else if (arg == "--wrong-echo") {
            if (!count(o.faults.wrongEcho)) return false;
        } else if (arg == "--wrong-digest") {
            if (!count(o.faults.wrongDigest)) return false;
        } else if (arg == "--wrong-length") {
            if (!count(o.faults.wrongLength)) return false;
        } else if (arg == "--restart-on-verify") {
            const char* v = next();
            auto s = v ? Fraction(v) : std::nullopt;
            if (!s) return false;
            o.restartSeconds = *s;
            // The fault is a count like the refusals, here a single restart; the time away is kept
            // apart in restartSeconds, since the wait is done in Run.
            o.faults.restartOnVerify = 1;
        } else if (arg == "--vanish-after") {
            const char* v = next();
            auto n = v ? Number(v) : std::nullopt;
            if (!n || *n == 0) return false;
            o.vanishAfter = *n;
        } else if (arg == "--drop" || arg == "--corrupt") {
            const char* v = next();
            auto p = v ? Fraction(v) : std::nullopt;
            // Both are probabilities, so anything above 1 is refused; 1 itself hits each byte.
            if (!p || *p > 1.0) return false;
            (arg == "--drop" ? o.line.dropRate : o.line.corruptRate) = *p;
        } else if (arg == "--split") {
            o.line.split = true;
        } else if (arg == "--delay") {
            uint32_t ms = 0;
            // The limit of ten minutes also keeps the product in range: 600000 * 1000 is
            // 600,000,000 us, well within 32 bits.
            if (!count(ms) || ms > 600000) return false;
            o.line.replyDelayUs = ms * 1000;
        } else if (arg == "--late-reply") {
            const char* v = next();
            const char* colon = v ? std::strchr(v, ':') : nullptr;
            if (!colon) return false;
            // Splits at the first colon: "3:250" gives frame 3 and 250 ms, stored as 250000 us. An
            // empty part on either side fails in Number.
            const auto frame = Number(std::string(v, colon).c_str());
            const auto ms = Number(colon + 1);
            if (!frame || !ms || *frame >= UINT32_MAX || *ms > 600000) return false;
            o.lateFrame = static_cast<uint32_t>(*frame);
            o.lateUs = static_cast<uint32_t>(*ms * 1000);
        } else if (arg == "--baud") {
            // Zero is refused because LineFaults uses it for an unpaced line.
            if (!count(o.line.baud) || o.line.baud == 0) return false;
        } else if (arg == "--seed") {
            if (!count(o.seed)) return false;
        } else if (arg == "--exit-after-verify") {
            o.exitAfterVerify = true;
        } else if (arg == "--dump") {
            const char* v = next();
            if (!v) return false;
            o.dump = v;
        } else if (arg == "--expect") {
            const char* v = next();
            if (!v) return false;
            o.expect = v;
        } else {
            return false;
        }
    }
    // Checked after the loop, so the two options may come in either order.
    if (o.faults.restartOnVerify && o.link.empty()) {
        std::fputs("tolvane-simdev: --restart-on-verify needs --link, so the port returns at the same path\n", stderr);
        return false;
    }
    return true;
}

// Writes what is due now; gives up on bytes the pseudo-terminal will not take.
void Transmit(PtyDevice& pty, LineSchedule& line, LineAudit& audit) {
    // TakeDue removes the bytes from the schedule, so whatever is not written below is gone and
    // will not be tried again.
    const auto due = line.TakeDue(NowUs());
    size_t done = 0;
    while (done < due.size()) {
        const size_t n = pty.Write(due.data() + done, due.size() - done);
        if (n == 0) {
            pollfd pfd{pty.MasterFd(), POLLOUT, 0};
            // A full pseudo-terminal gets up to 100 ms to make room before each new attempt. A
            // timeout or an interrupted wait ends the writing, so an updater that stops reading
            // cannot hang the simulator here.
            if (::poll(&pfd, 1, 100) <= 0) break;
            continue;
        }
        done += n;
    }
    // Only the bytes actually written count as delivered, so the audit parses what the updater can
    // really read.
    audit.Delivered(due.data(), done);
}

// Sends everything still queued, in time.
void Flush(PtyDevice& pty, LineSchedule& line, LineAudit& audit) {
    // This ends even if nobody reads, because each Transmit takes the due bytes off the queue
    // whether or not they could be written.
    while (!line.Idle()) {
        const int64_t wait = line.WaitHint(NowUs());
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        Transmit(pty, line, audit);
    }
}

int Run(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(stderr);
        return 64;
    }
    // Replies are due to the microsecond when the line is paced; the default timer slack of
    // 50 us would add itself to every one of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<tools::Bytes> expected;
    if (!options.expect.empty()) {
        std::string reason;
        expected = tools::ReadFileBytes(options.expect, UINT32_MAX, reason);
        if (!expected) {
            std::fprintf(stderr, "tolvane-simdev: cannot read %s: %s\n", options.expect.c_str(), reason.c_str());
            return 1;
        }
    }
    DeviceModel device(options.variant, options.flashSize);
    device.Faults() = options.faults;
    LineSchedule line(options.line, options.seed);
    LineAudit audit;
    PtyDevice pty;
    std::string error;
    if (!pty.Create(options.link, error)) {
        std::fprintf(stderr, "tolvane-simdev: %s\n", error.c_str());
        return 1;
    }
    std::printf("PORT %s\n", pty.PortPath().c_str());
    std::fflush(stdout);

    uint64_t received = 0;
    bool vanished = false;
    uint8_t buffer[4096];
    while (!g_quit) {
        const int64_t hint = line.WaitHint(NowUs());
        const int64_t waitUs = hint < 0 ? 50'000 : std::min<int64_t>(hint, 50'000);
        timespec timeout{static_cast<time_t>(waitUs / 1'000'000), static_cast<long>((waitUs % 1'000'000) * 1000)};
        pollfd pfd{pty.MasterFd(), POLLIN, 0};
        ppoll(&pfd, 1, &timeout, nullptr);

        const size_t n = pty.Read(buffer, sizeof buffer);
        if (n > 0) {
            const uint64_t now = NowUs();
            received += n;
            line.Received(n, now);
            const uint32_t verifiesBefore = device.Stats().verifies;
            const uint32_t framesBefore = device.Stats().framesReceived;
            device.Receive(buffer, n);
            const auto reply = device.TakeOutput();
            if (!reply.empty()) {
                const bool late =
                    options.lateFrame >= framesBefore && options.lateFrame < device.Stats().framesReceived;
                line.Queue(reply, now, late ? options.lateUs : 0);
                audit.Sent(reply);
            }
            if (device.Stats().verifies != verifiesBefore) {
                std::printf("VERIFY %s regions=%u bytes=%zu md5=%s\n", device.Verified() ? "ok" : "refused",
                            device.RegionCount(), device.WrittenData().size(),
                            tools::HexDigest(tools::DigestOf(device.WrittenData())).c_str());
                if (expected) {
                    const std::string difference = device.CompareFlash(*expected);
                    std::printf("FLASH %s\n", difference.empty() ? "exact" : ("differs: " + difference).c_str());
                }
                std::fflush(stdout);
            }
            if (options.vanishAfter != 0 && received >= options.vanishAfter) {
                pty.Destroy();
                vanished = true;
                std::printf("VANISHED after %llu bytes\n", static_cast<unsigned long long>(received));
                std::fflush(stdout);
                break;
            }
        }
        Transmit(pty, line, audit);

        if (device.TakeRestartRequest()) {
            Flush(pty, line, audit);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pty.Destroy();
            std::printf("RESTARTING for %.3f s\n", options.restartSeconds);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::duration<double>(options.restartSeconds));
            line.Clear();
            if (!pty.Create(options.link, error)) {
                std::fprintf(stderr, "tolvane-simdev: %s\n", error.c_str());
                return 1;
            }
            std::printf("PORT %s\n", pty.PortPath().c_str());
            std::fflush(stdout);
        }
        if (options.exitAfterVerify && device.Verified() && line.Idle()) {
            // The line hangs up when the device leaves, and what the updater has not read by
            // then is lost: wait until it has read the last reply (at most five seconds, on a
            // machine too busy to let it read), then a little for the port to close.
            for (int i = 0; i < 500 && pty.UnreadByUpdater() > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            break;
        }
    }
    while (vanished && !g_quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    int status = 0;
    if (!options.dump.empty()) {
        std::string reason;
        if (!tools::WriteFileBytes(options.dump, device.WrittenData(), reason)) {
            std::fprintf(stderr, "tolvane-simdev: cannot write %s: %s\n", options.dump.c_str(), reason.c_str());
            status = 1;
        }
    }
    std::printf("LINE dropped=%llu corrupted=%llu frames=%u forged=%u\n",
                static_cast<unsigned long long>(line.Dropped()), static_cast<unsigned long long>(line.Corrupted()),
                audit.Frames(), audit.Forged());
    const DeviceStats& s = device.Stats();
    std::printf("STATS frames=%u identifies=%u begins=%u headers=%u data=%u ends=%u verifies=%u verified=%u\n",
                s.framesReceived, s.identifies, s.begins, s.headers, s.dataFrames, s.ends, s.verifies, s.verifiedOk);
    pty.Destroy();
    return status;
}

}  // namespace

// Catching here unwinds Run, so the PtyDevice destructor removes the link and closes the port even
// after an exception. Such a failure gives status 1.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tolvane-simdev: %s\n", failure.what());
    } catch (...) {
        std::fputs("tolvane-simdev: unexpected failure\n", stderr);
    }
    return 1;
}
