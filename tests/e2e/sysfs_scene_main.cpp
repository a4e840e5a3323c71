// Writes a sysfs-shaped tree for the flasher's end-to-end tests: Quarnel devices, each with one
// CDC ACM port on its own port of a root hub and told apart by their serial numbers, and FTDI
// adapters (ttyUSB0 ...) that are not Quarnel's.
//   tolvane-sysfs-scene DIR COUNT
//       COUNT devices on ttyACM0 ... (serial numbers QN-1000 ...) and one adapter;
//   tolvane-sysfs-scene DIR --units SERIAL|-,... [--adapters N] [--product TEXT]
//       slot i (ttyACMi, hub port i+1) holds a device with that serial number, or nothing for
//       "-", so a slot keeps its port whatever the others hold; then N adapters (default 1).
//       TEXT is the Quarnel devices' product string (default "Quarnel Debug Probe"); it and
//       the serial numbers are written as given, control codes and all.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/discovery/sysfs_fixture.h"

using namespace tolvane::discovery_test;

namespace {

int Usage() {
    std::fputs(
        "usage: tolvane-sysfs-scene DIR COUNT\n"
        "       tolvane-sysfs-scene DIR --units SERIAL|-,... [--adapters N] [--product TEXT]\n",
        stderr);
    return 64;
}

std::optional<int> Count(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 64) return std::nullopt;
    return static_cast<int>(value);
}

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::optional<std::string>> slots;
    int adapters = 1;
    std::string product = "Quarnel Debug Probe";
    if (argc == 3) {
        const auto count = Count(argv[2]);
        if (!count) return Usage();
        for (int i = 0; i < *count; ++i) slots.emplace_back("QN-" + std::to_string(1000 + i));
    } else if (argc >= 4 && argc % 2 == 0 && std::string(argv[2]) == "--units") {
        for (const std::string& serial : Split(argv[3])) {
            if (serial.empty()) return Usage();
            slots.push_back(serial == "-" ? std::nullopt : std::optional<std::string>(serial));
        }
        for (int at = 4; at + 1 < argc; at += 2) {
            const std::string option = argv[at];
            if (option == "--adapters") {
                const auto count = Count(argv[at + 1]);
                if (!count) return Usage();
                adapters = *count;
            } else if (option == "--product") {
                product = argv[at + 1];
            } else {
                return Usage();
            }
        }
    } else {
        return Usage();
    }
    const int slotCount = static_cast<int>(slots.size());
    SysfsFixture fixture;
    fixture.AddHostController("0000:00:14.0", 1, slotCount + adapters + 1);
    for (int i = 0; i < slotCount; ++i) {
        if (!slots[static_cast<size_t>(i)]) continue;
        UsbDeviceShape quarnel;
        quarnel.vendorId = 0x3a51;
        quarnel.productId = 0x0001;
        quarnel.manufacturer = "Quarnel Pty Ltd";
        quarnel.product = product;
        quarnel.serial = *slots[static_cast<size_t>(i)];
        quarnel.acmTtys = {i};
        fixture.AddDevice("usb1", i + 1, quarnel);
    }
    for (int i = 0; i < adapters; ++i) {
        UsbDeviceShape adapter;
        adapter.vendorId = 0x0403;
        adapter.productId = 0x6001;
        adapter.manufacturer = "FTDI";
        adapter.product = "FT232R USB UART";
        adapter.usbSerialTtys = {i};
        fixture.AddDevice("usb1", slotCount + i + 1, adapter);
    }
    // The fixture removes its own directory; the test keeps a copy.
    std::filesystem::copy(fixture.Root(), argv[1],
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return 0;
}
