// Times a full port-list rebuild (one look at the Linux ports, the list's decisions)
// over generated sysfs trees of two sizes: the median wall time of each with the maker filter
// on and off, and the process's CPU time per rebuild split into user and system time.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "discovery/com_port_combo.h"
#include "discovery/linux/sysfs_port_list.h"
#include "tests/discovery/sysfs_fixture.h"

using namespace tolvane;
using tolvane::discovery_test::SysfsFixture;
using tolvane::discovery_test::UsbDeviceShape;

namespace {

struct TreeSize {
    const char* name;
    int controllers;
    int hubsPerController;
    int makerDevices;  // two CDC ACM ports each
    int adapters;      // two usb-serial ports each
    int plainDevices;  // no serial port
    int uarts;
};

struct Counts {
    int devices = 0;
    int hubs = 0;
    int serialPorts = 0;
};

// Spreads the devices over the controllers' root ports and their external hubs.
Counts Build(SysfsFixture& fixture, const TreeSize& size) {
    Counts counts;
    std::vector<std::pair<std::string, int>> slots;  // hub name, free port
    for (int c = 0; c < size.controllers; ++c) {
        char pci[32];
        std::snprintf(pci, sizeof pci, "0000:%02x:14.0", c);
        const int bus = c + 1;
        const std::string root = "usb" + std::to_string(bus);
        fixture.AddHostController(pci, bus, 16);
        for (int h = 0; h < size.hubsPerController; ++h) {
            const std::string hub = fixture.AddHub(root, 16 - h, 8);
            ++counts.hubs;
            for (int p = 1; p <= 8; ++p) slots.emplace_back(hub, p);
        }
        for (int p = 1; p <= 16 - size.hubsPerController; ++p) slots.emplace_back(root, p);
    }
    size_t next = 0;
    int acm = 0;
    int usbSerial = 0;
    auto place = [&](const UsbDeviceShape& shape) {
        const auto& [hub, port] = slots.at(next++);
        fixture.AddDevice(hub, port, shape);
        ++counts.devices;
    };
    for (int i = 0; i < size.makerDevices; ++i) {
        UsbDeviceShape shape;
        shape.vendorId = 0x1FC9;
        shape.productId = 0x0132;
        shape.manufacturer = "Quarnel Pty Ltd";
        shape.product = "Quarnel Debug Probe";
        shape.serial = "Q" + std::to_string(i);
        shape.acmTtys = {acm, acm + 1};
        acm += 2;
        counts.serialPorts += 2;
        place(shape);
    }
    for (int i = 0; i < size.adapters; ++i) {
        UsbDeviceShape shape;
        shape.vendorId = 0x0403;
        shape.productId = 0x6010;
        shape.manufacturer = "FTDI";
        shape.product = "Dual RS232";
        shape.usbSerialTtys = {usbSerial, usbSerial + 1};
        usbSerial += 2;
        counts.serialPorts += 2;
        place(shape);
    }
    for (int i = 0; i < size.plainDevices; ++i) {
        UsbDeviceShape shape;
        shape.vendorId = 0x046D;
        shape.productId = 0xC31C;
        shape.manufacturer = "Logitech";
        shape.product = "USB Keyboard";
        place(shape);
    }
    for (int i = 0; i < size.uarts; ++i) fixture.AddUart(i, 4);
    counts.serialPorts += size.uarts;
    return counts;
}

// What one system call costs on this machine, in microseconds: a rebuild is mostly system
// calls (about 5,800 for the larger tree), and virtual machines make each of them dear.
double SystemCallMicroseconds() {
    constexpr int kCalls = 100000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) static_cast<void>(::getppid());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

struct CpuTimes {
    double user = 0;    // ms
    double system = 0;  // ms
};

CpuTimes ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

double MedianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const std::vector<TreeSize> sizes = {
        {"small", 1, 2, 8, 4, 4, 8},
        {"large", 8, 2, 64, 32, 32, 64},
    };
    std::printf("%-6s %5s %5s %8s %6s %7s  %14s %14s  %s\n", "tree", "ctrl", "hubs", "devices", "ports", "listed",
                "filter on ms", "filter off ms", "cpu ms user+sys");
    for (const TreeSize& size : sizes) {
        SysfsFixture fixture;
        const Counts counts = Build(fixture, size);
        const auto sysfs = std::make_shared<const SysfsReader>(fixture.Root());
        SysfsPortList ports(sysfs);
        SortedListModel model;
        CComPortCombo combo(model, ports, [] {});
        double medians[2] = {};
        int listed[2] = {};
        const CpuTimes cpuBefore = ProcessCpu();
        for (int filter = 1; filter >= 0; --filter) {
            combo.m_filterMaker = filter;
            combo.Refresh(-1);  // warm the page cache
            std::vector<double> samples;
            for (int i = 0; i < runs; ++i) {
                const auto start = std::chrono::steady_clock::now();
                combo.Refresh(-1);
                samples.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            medians[filter] = MedianMs(samples);
            listed[filter] = model.Count() - 1;
        }
        const CpuTimes cpuAfter = ProcessCpu();
        const double rebuilds = 2.0 * (runs + 1);
        std::printf("%-6s %5d %5d %8d %6d %3d/%-3d  %14.2f %14.2f  %.2f+%.2f\n", size.name, size.controllers,
                    counts.hubs, counts.devices, counts.serialPorts, listed[1], listed[0], medians[1], medians[0],
                    (cpuAfter.user - cpuBefore.user) / rebuilds, (cpuAfter.system - cpuBefore.system) / rebuilds);
    }
    std::printf("one system call (getppid) on this machine: %.2f us\n", SystemCallMicroseconds());
    return 0;
}
