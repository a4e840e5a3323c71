// Writes a sysfs-shaped tree for the flasher's end-to-end tests: COUNT Quarnel devices, each
// with one CDC ACM port (ttyACM0 ...) on its own port of a root hub, told apart by their serial
// numbers, and one FTDI adapter (ttyUSB0) that is not Quarnel's.
//   tolvane-sysfs-scene DIR COUNT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/discovery/sysfs_fixture.h"

using namespace tolvane::discovery_test;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tolvane-sysfs-scene DIR COUNT\n", stderr);
        return 64;
    }
    const int count = std::atoi(argv[2]);
    SysfsFixture fixture;
    fixture.AddHostController("0000:00:14.0", 1, count + 1);
    for (int i = 0; i < count; ++i) {
        UsbDeviceShape quarnel;
        quarnel.vendorId = 0x3a51;
        quarnel.productId = 0x0001;
        quarnel.manufacturer = "Quarnel Pty Ltd";
        quarnel.product = "Quarnel Debug Probe";
        quarnel.serial = "QN-" + std::to_string(1000 + i);
        quarnel.acmTtys = {i};
        fixture.AddDevice("usb1", i + 1, quarnel);
    }
    UsbDeviceShape adapter;
    adapter.vendorId = 0x0403;
    adapter.productId = 0x6001;
    adapter.manufacturer = "FTDI";
    adapter.product = "FT232R USB UART";
    adapter.usbSerialTtys = {0};
    fixture.AddDevice("usb1", count + 1, adapter);
    // The fixture removes its own directory; the test keeps a copy.
    std::filesystem::copy(fixture.Root(), argv[1],
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return 0;
}
