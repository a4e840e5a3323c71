// The dialog under a hot-plug storm: whole updates through the real Qt window (offscreen)
// against the simulated device, run by run in turn in three modes: quiet; "churn", the storm's
// tree changes (tests/qt/hot_plug_storm.h: a hub of 8 two-port adapters plugged in or pulled
// out every 125 ms, all through the update) with no notices watched, which is what the storm
// costs the machine before the dialog does anything; and "storm", the same with its 16
// notices a burst reaching the window. For each run: the update's time (Update pressed to the
// result), the longest gap between two ticks of a 5 ms timer on the window's thread while the
// update ran, the notices the window took, the port-list rebuilds it made and the window
// thread's CPU time.
//
//   tolvane-bench-dialog-storm [--runs N] [--kib K] [--baud B] [--steady N]
//     --runs   rounds of the three modes (5)     --kib    image size (default 256)
//     --baud   the device's line (921600)        --steady two-port adapters that stay (16)
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/simulated_port_source.h"
#include "discovery/linux/sysfs_port_list.h"
#include "discovery/linux/sysfs_reader.h"
#include "serial/com_number.h"
#include "serial/serial_port.h"
#include "tests/qt/hot_plug_storm.h"
#include "tests/qt/qt_test_support.h"
#include "update/device/image_format.h"
#include "update/clock.h"

using namespace tolvane;
using namespace tolvane::testing;
using Wall = std::chrono::steady_clock;

namespace {

constexpr int kComNumber = 320;
constexpr auto kBurstSpacing = std::chrono::milliseconds(125);
constexpr int kTickMs = 5;

struct Options {
    int runs = 5;
    int kib = 256;
    std::string baud = "921600";
    int steady = 16;
};

enum class Mode { Quiet, Churn, Storm };
constexpr Mode kModes[] = {Mode::Quiet, Mode::Churn, Mode::Storm};
const char* Name(Mode mode) { return mode == Mode::Quiet ? "quiet" : mode == Mode::Churn ? "churn" : "storm"; }

// The calling thread's CPU time, seconds.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
    double seconds = 0;
    double longestGapMs = 0;
    int notices = 0;
    int rebuilds = 0;
    double windowCpuMs = 0;
    bool succeeded = false;
};

// Counts the logic's port-list changes and notes when the result arrives.
class BenchView : public ScriptedDialogView {
public:
    using ScriptedDialogView::ScriptedDialogView;
    int listChanges = 0;
    Wall::time_point resultAt;
    std::string resultText;
    std::function<void()> onResultAnswered;

    void PortListChanged() override {
        ScriptedDialogView::PortListChanged();
        ++listChanges;
    }
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) override {
        resultAt = Wall::now();
        resultText = text;
        ScriptedDialogView::ShowMessageBox(text, caption, icon);
        if (onResultAnswered) onResultAnswered();
    }
};

// Adapters that stay plugged in through the run, on a controller of their own.
void AddSteadyAdapters(discovery_test::SysfsFixture& tree, int count) {
    tree.AddHostController("0000:00:14.0", 2, 8);
    std::string hub;
    for (int i = 0; i < count; ++i) {
        if (i % 8 == 0) hub = tree.AddHub("usb2", i / 8 + 1, 8);
        discovery_test::UsbDeviceShape shape;
        shape.vendorId = 0x0403;
        shape.productId = 0x6010;
        shape.manufacturer = "FTDI";
        shape.product = "Dual RS232";
        shape.usbSerialTtys = {2 * i, 2 * i + 1};
        tree.AddDevice(hub, i % 8 + 1, shape);
    }
}

Run OneRun(const Options& options, const std::string& firmware, Mode mode) {
    TempDir dir;
    SimulatedDevice device(dir.Path(), {"--baud", options.baud});
    Run run;
    if (device.Port().empty() || !BindComNumber(kComNumber, device.Port())) {
        std::fprintf(stderr, "the simulated device did not start: %s\n", device.Log().c_str());
        return run;
    }
    discovery_test::SysfsFixture tree;
    NoticePipe notices;
    HotPlugStorm storm(tree, notices, 1);
    AddSteadyAdapters(tree, options.steady);
    const auto sysfs = std::make_shared<const SysfsReader>(tree.Root());
    SysfsPortList systemPorts(sysfs);
    SimulatedPortSource ports(systemPorts, kComNumber);
    SerialPort port;
    SteadyClock clock;
    BenchView view(port, ports, clock);
    view.chosenFile = firmware;
    view.Start();
    view.show();
    static_cast<QAbstractButton*>(view.Control(IDC_FILTER))->click();  // every port listed
    const int entry = view.Logic().PortList().FindString(SimulatedPortFriendlyName(kComNumber));
    view.Logic().OnUserSelectsPort(entry);
    static_cast<QAbstractButton*>(view.Control(IDC_BROWSE))->click();
    if (mode == Mode::Storm) {
        view.WatchPortEvents(notices.ReadFd(), [&] {
            auto notice = notices.Receive();
            if (notice) ++run.notices;
            return notice;
        });
    }

    // The window's pulse: the longest time between two ticks while the update runs.
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(kTickMs);
    Wall::time_point lastTick;
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const Wall::time_point now = Wall::now();
        run.longestGapMs =
            std::max(run.longestGapMs, std::chrono::duration<double, std::milli>(now - lastTick).count());
        lastTick = now;
    });

    std::atomic<bool> updating{true};
    QEventLoop untilResult;
    view.onResultAnswered = [&] { untilResult.quit(); };
    MessageBoxAnswerer answerer;
    const int changesBefore = view.listChanges;
    const double cpuBefore = ThreadCpuSeconds();
    const Wall::time_point start = Wall::now();
    lastTick = start;
    pulse.start();
    static_cast<QAbstractButton*>(view.Control(IDC_UPDATE))->click();
    std::jthread stormer;
    if (mode != Mode::Quiet) {
        stormer = std::jthread([&] {
            while (updating.load()) {
                storm.Burst();
                std::this_thread::sleep_for(kBurstSpacing);
            }
        });
    }
    untilResult.exec();
    pulse.stop();
    run.windowCpuMs = (ThreadCpuSeconds() - cpuBefore) * 1e3;
    updating.store(false);
    if (stormer.joinable()) stormer.join();
    run.seconds = std::chrono::duration<double>(view.resultAt - start).count();
    run.rebuilds = view.listChanges - changesBefore;
    run.succeeded = view.resultText.rfind("Upgrade Successful", 0) == 0;
    view.close();
    UnbindComNumber(kComNumber);
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            options.runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--kib") == 0)
            options.kib = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--baud") == 0)
            options.baud = argv[i + 1];
        else if (std::strcmp(argv[i], "--steady") == 0)
            options.steady = std::clamp(std::atoi(argv[i + 1]), 0, 64);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    TempDir work;
    const std::string firmware = (work.Path() / "firmware.bin").string();
    {
        const tools::Bytes image = tools::BuildImage({{0x08000000, tools::PatternBytes(options.kib * 1024, 9), "app"}});
        std::ofstream(firmware, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::printf("%d KiB at %s bit/s, %d steady adapters; a burst of %d notices every %lld ms in storm runs\n",
                options.kib, options.baud.c_str(), options.steady, HotPlugStorm::kNoticesPerBurst,
                static_cast<long long>(kBurstSpacing.count()));
    std::printf("%-4s %-6s %9s %14s %8s %9s %14s  %s\n", "run", "mode", "update s", "longest gap ms", "notices",
                "rebuilds", "window cpu ms", "result");
    std::map<Mode, std::vector<double>> seconds, gaps, cpu;
    bool allSucceeded = true;
    for (int r = 0; r < options.runs; ++r) {
        for (const Mode mode : kModes) {
            const Run run = OneRun(options, firmware, mode);
            allSucceeded = allSucceeded && run.succeeded;
            seconds[mode].push_back(run.seconds);
            gaps[mode].push_back(run.longestGapMs);
            cpu[mode].push_back(run.windowCpuMs);
            std::printf("%-4d %-6s %9.3f %14.1f %8d %9d %14.0f  %s\n", r + 1, Name(mode), run.seconds, run.longestGapMs,
                        run.notices, run.rebuilds, run.windowCpuMs, run.succeeded ? "ok" : "FAILED");
            std::fflush(stdout);
        }
    }
    std::printf("%-6s %17s %19s %20s\n", "mode", "median update s", "longest gap ms", "median window cpu ms");
    for (const Mode mode : kModes) {
        std::printf("%-6s %17.3f %19.1f %20.0f\n", Name(mode), Median(seconds[mode]),
                    *std::max_element(gaps[mode].begin(), gaps[mode].end()), Median(cpu[mode]));
    }
    const double quiet = Median(seconds[Mode::Quiet]);
    const double storm = Median(seconds[Mode::Storm]);
    std::printf("the storm against quiet: %+.2f %% (target <= +5 %%); against the churn alone: %+.2f %%\n",
                (storm / quiet - 1) * 100, (storm / Median(seconds[Mode::Churn]) - 1) * 100);
    return allSucceeded ? 0 : 1;
}
