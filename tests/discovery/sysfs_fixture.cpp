#include "tests/discovery/sysfs_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tolvane::discovery_test {

namespace fs = std::filesystem;

namespace {

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

void Append(Bytes& out, std::initializer_list<unsigned> bytes) {
    for (unsigned byte : bytes) out.push_back(static_cast<uint8_t>(byte));
}

uint8_t Lo(unsigned value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t Hi(unsigned value) { return static_cast<uint8_t>((value >> 8) & 0xFF); }

void Interface(Bytes& out, unsigned number, unsigned endpoints, unsigned cls, unsigned sub, unsigned protocol) {
    Append(out, {9, 4, number, 0, endpoints, cls, sub, protocol, 0});
}

void Endpoint(Bytes& out, unsigned address, unsigned attributes, unsigned maxPacket) {
    Append(out, {7, 5, address, attributes, Lo(maxPacket), Hi(maxPacket), attributes == 3 ? 16u : 0u});
}

std::string ChildName(const std::string& hub, int port) {
    if (hub.rfind("usb", 0) == 0) return hub.substr(3) + "-" + std::to_string(port);
    return hub + "." + std::to_string(port);
}

int BusOf(const std::string& usbName) {
    if (usbName.rfind("usb", 0) == 0) return std::stoi(usbName.substr(3));
    return std::stoi(usbName.substr(0, usbName.find('-')));
}

}  // namespace

Bytes DeviceDescriptorFor(const UsbDeviceShape& shape) {
    const bool named = shape.indexesWithoutText;
    const uint8_t deviceClass = shape.hubPorts > 0 ? 0x09 : shape.deviceClass;
    Bytes out;
    Append(out, {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64, Lo(shape.vendorId), Hi(shape.vendorId), Lo(shape.productId),
                 Hi(shape.productId), 0x00, 0x01, (shape.manufacturer || named) ? 1u : 0u,
                 (shape.product || named) ? 2u : 0u, (shape.serial || named) ? 3u : 0u, 1});
    return out;
}

Bytes ConfigurationFor(const UsbDeviceShape& shape) {
    Bytes body;
    unsigned interfaces = 0;
    unsigned endpoint = 1;
    if (shape.hubPorts > 0) {
        Interface(body, interfaces++, 1, 0x09, 0, 0);
        Endpoint(body, 0x80 | endpoint++, 3, 1);
    }
    for (size_t k = 0; k < shape.acmTtys.size(); ++k) {
        Interface(body, interfaces++, 1, 0x02, 0x02, 0x01);
        Append(body, {5, 0x24, 0x00, 0x10, 0x01});  // CDC header functional descriptor
        Endpoint(body, 0x80 | endpoint++, 3, 8);
        Interface(body, interfaces++, 2, 0x0A, 0, 0);
        Endpoint(body, endpoint, 2, 64);
        Endpoint(body, 0x80 | endpoint++, 2, 64);
    }
    for (size_t k = 0; k < shape.usbSerialTtys.size(); ++k) {
        Interface(body, interfaces++, 2, 0xFF, 0xFF, 0xFF);
        Endpoint(body, endpoint, 2, 64);
        Endpoint(body, 0x80 | endpoint++, 2, 64);
    }
    if (interfaces == 0) Interface(body, interfaces++, 0, 0xFF, 0, 0);
    const unsigned total = 9 + static_cast<unsigned>(body.size());
    Bytes out;
    Append(out, {9, 2, Lo(total), Hi(total), interfaces, 1, 0, 0x80, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

SysfsFixture::SysfsFixture() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-sysfs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    m_root = pattern;
    for (const char* dir : {"bus/usb/devices", "bus/usb/drivers", "class/tty", "devices"}) MakeDir(dir);
}

SysfsFixture::~SysfsFixture() {
    std::error_code error;
    fs::remove_all(m_root, error);
}

void SysfsFixture::MakeDir(const std::string& relative) const { fs::create_directories(m_root / relative); }

void SysfsFixture::WriteFile(const std::string& relative, const std::string& content) const {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream out(m_root / relative, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + relative);
}

void SysfsFixture::WriteBytes(const std::string& relative, const Bytes& content) const {
    WriteFile(relative, std::string(content.begin(), content.end()));
}

void SysfsFixture::Link(const std::string& relative, const std::string& target) const {
    fs::create_directories((m_root / relative).parent_path());
    std::error_code error;
    fs::remove(m_root / relative, error);
    fs::create_symlink(target, m_root / relative);
}

void SysfsFixture::LinkInside(const std::string& relative, const std::string& targetRelative) const {
    const fs::path from = fs::path(relative).parent_path();
    Link(relative, fs::path(targetRelative).lexically_relative(from).string());
}

void SysfsFixture::Remove(const std::string& relative) const { fs::remove_all(m_root / relative); }

std::string SysfsFixture::DirOf(const std::string& usbName) const {
    const auto found = m_usbDirs.find(usbName);
    if (found == m_usbDirs.end()) throw std::runtime_error("no USB device " + usbName);
    return found->second;
}

void SysfsFixture::AddDriverLink(const std::string& dir, const std::string& bus, const std::string& driver) const {
    MakeDir("bus/" + bus + "/drivers/" + driver);
    LinkInside(dir + "/driver", "bus/" + bus + "/drivers/" + driver);
    LinkInside(dir + "/subsystem", "bus/" + bus);
}

void SysfsFixture::AddDeviceLink(const std::string& ttyDir, const std::string& device) const {
    // As the kernel writes it: up past "tty/<name>" and back down, "../../../1-2:1.0".
    Link(ttyDir + "/device", "../../../" + fs::path(device).filename().string());
    if (fs::path(ttyDir).parent_path().parent_path() != fs::path(device)) {
        throw std::runtime_error("a tty directory sits two levels below its device");
    }
}

void SysfsFixture::AddTtyClassEntry(const std::string& name, const std::string& ttyDir) const {
    WriteFile(ttyDir + "/dev", "4:64\n");
    WriteFile(ttyDir + "/uevent", "DEVNAME=" + name + "\n");
    LinkInside(ttyDir + "/subsystem", "class/tty");
    LinkInside("class/tty/" + name, ttyDir);
}

void SysfsFixture::AddInterface(const std::string& device, const std::string& name, int number, uint8_t interfaceClass,
                                const std::string& driver) const {
    const std::string dir = DirOf(device) + "/" + name;
    WriteFile(dir + "/bInterfaceNumber", Hex(static_cast<unsigned>(number), 2) + "\n");
    WriteFile(dir + "/bInterfaceClass", Hex(interfaceClass, 2) + "\n");
    if (!driver.empty()) AddDriverLink(dir, "usb", driver);
    LinkInside("bus/usb/devices/" + name, dir);
}

void SysfsFixture::AddHostController(const std::string& pci, int bus, int ports) {
    const std::string controller = "devices/pci0000:00/" + pci;
    if (!fs::exists(m_root / controller)) {
        WriteFile(controller + "/vendor", "0x8086\n");
        AddDriverLink(controller, "pci", "xhci_hcd");
    }
    const std::string name = "usb" + std::to_string(bus);
    const std::string dir = controller + "/" + name;
    m_usbDirs[name] = dir;
    m_nextAddress[bus] = 2;
    UsbDeviceShape shape;
    shape.vendorId = 0x1d6b;
    shape.productId = 0x0002;
    shape.manufacturer = "Linux 6.1.0 xhci-hcd";
    shape.product = "xHCI Host Controller";
    shape.serial = pci;
    shape.hubPorts = ports;
    shape.speed = "480";
    Bytes descriptors = DeviceDescriptorFor(shape);
    const Bytes configuration = ConfigurationFor(shape);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    WriteBytes(dir + "/descriptors", descriptors);
    WriteFile(dir + "/idVendor", "1d6b\n");
    WriteFile(dir + "/idProduct", "0002\n");
    WriteFile(dir + "/bDeviceClass", "09\n");
    WriteFile(dir + "/maxchild", std::to_string(ports) + "\n");
    WriteFile(dir + "/speed", "480\n");
    WriteFile(dir + "/devnum", "1\n");
    WriteFile(dir + "/busnum", std::to_string(bus) + "\n");
    WriteFile(dir + "/bConfigurationValue", "1\n");
    WriteFile(dir + "/bNumInterfaces", " 1\n");
    WriteFile(dir + "/bmAttributes", "e0\n");
    WriteFile(dir + "/manufacturer", *shape.manufacturer + "\n");
    WriteFile(dir + "/product", *shape.product + "\n");
    WriteFile(dir + "/serial", pci + "\n");
    AddDriverLink(dir, "usb", "usb");
    LinkInside("bus/usb/devices/" + name, dir);
    AddInterface(name, std::to_string(bus) + "-0:1.0", 0, 0x09, "hub");
}

std::string SysfsFixture::AddDevice(const std::string& hub, int port, const UsbDeviceShape& shape) {
    std::string name = ChildName(hub, port);
    const std::string dir = DirOf(hub) + "/" + name;
    const int bus = BusOf(hub);
    m_usbDirs[name] = dir;

    Bytes descriptors = DeviceDescriptorFor(shape);
    const Bytes configuration = ConfigurationFor(shape);
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    WriteBytes(dir + "/descriptors", descriptors);
    WriteFile(dir + "/idVendor", Hex(shape.vendorId, 4) + "\n");
    WriteFile(dir + "/idProduct", Hex(shape.productId, 4) + "\n");
    WriteFile(dir + "/bDeviceClass", Hex(shape.hubPorts > 0 ? 0x09u : shape.deviceClass, 2) + "\n");
    WriteFile(dir + "/maxchild", std::to_string(shape.hubPorts) + "\n");
    WriteFile(dir + "/speed", shape.speed + "\n");
    WriteFile(dir + "/devnum", std::to_string(m_nextAddress[bus]++) + "\n");
    WriteFile(dir + "/busnum", std::to_string(bus) + "\n");
    WriteFile(dir + "/bConfigurationValue", "1\n");
    WriteFile(dir + "/bNumInterfaces", (configuration[4] < 10 ? " " : "") + std::to_string(configuration[4]) + "\n");
    WriteFile(dir + "/bmAttributes", "80\n");
    if (shape.manufacturer) WriteFile(dir + "/manufacturer", *shape.manufacturer + "\n");
    if (shape.product) WriteFile(dir + "/product", *shape.product + "\n");
    if (shape.serial) WriteFile(dir + "/serial", *shape.serial + "\n");
    AddDriverLink(dir, "usb", "usb");
    LinkInside("bus/usb/devices/" + name, dir);

    int number = 0;
    auto interfaceName = [&](int n) { return name + ":1." + std::to_string(n); };
    if (shape.hubPorts > 0) {
        AddInterface(name, interfaceName(number), number, 0x09, "hub");
        ++number;
    }
    for (int tty : shape.acmTtys) {
        const std::string control = interfaceName(number);
        AddInterface(name, control, number, 0x02, "cdc_acm");
        AddInterface(name, interfaceName(number + 1), number + 1, 0x0A, "cdc_acm");
        number += 2;
        const std::string node = "ttyACM" + std::to_string(tty);
        const std::string ttyDir = dir + "/" + control + "/tty/" + node;
        AddDeviceLink(ttyDir, dir + "/" + control);
        AddTtyClassEntry(node, ttyDir);
    }
    for (int tty : shape.usbSerialTtys) {
        const std::string interfaceDir = dir + "/" + interfaceName(number);
        AddInterface(name, interfaceName(number), number, 0xFF, shape.usbSerialDriver);
        ++number;
        const std::string node = "ttyUSB" + std::to_string(tty);
        const std::string portDir = interfaceDir + "/" + node;
        WriteFile(portDir + "/port_number", "0\n");
        AddDriverLink(portDir, "usb-serial", shape.usbSerialDriver);
        const std::string ttyDir = portDir + "/tty/" + node;
        AddDeviceLink(ttyDir, portDir);
        AddTtyClassEntry(node, ttyDir);
    }
    if (number == 0) AddInterface(name, interfaceName(0), 0, 0xFF, "");
    return name;
}

std::string SysfsFixture::AddHub(const std::string& hub, int port, int ports) {
    UsbDeviceShape shape;
    shape.vendorId = 0x05e3;
    shape.productId = 0x0608;
    shape.product = "USB2.0 Hub";
    shape.hubPorts = ports;
    shape.speed = "480";
    return AddDevice(hub, port, shape);
}

void SysfsFixture::AddUart(int index, int type) {
    const std::string pnp = "devices/pnp0/00:0" + std::to_string(index);
    const std::string controller = pnp + "/00:0" + std::to_string(index) + ":0";
    const std::string port = controller + "/00:0" + std::to_string(index) + ":0.0";
    WriteFile(pnp + "/id", "PNP0501\n");
    AddDriverLink(pnp, "pnp", "serial");
    AddDriverLink(controller, "serial-base", "ctrl");
    AddDriverLink(port, "serial-base", "port");
    const std::string node = "ttyS" + std::to_string(index);
    const std::string ttyDir = port + "/tty/" + node;
    WriteFile(ttyDir + "/type", std::to_string(type) + "\n");
    AddDeviceLink(ttyDir, port);
    AddTtyClassEntry(node, ttyDir);
}

void SysfsFixture::AddPlatformUart(int index, const std::string& driver, int type) {
    const std::string device = "devices/platform/" + driver + "." + std::to_string(index);
    AddDriverLink(device, "platform", driver);
    const std::string node = "ttyS" + std::to_string(index);
    const std::string ttyDir = device + "/tty/" + node;
    WriteFile(ttyDir + "/type", std::to_string(type) + "\n");
    AddDeviceLink(ttyDir, device);
    AddTtyClassEntry(node, ttyDir);
}

void SysfsFixture::AddPlaceholderUart(int index) {
    const std::string platform = "devices/platform/serial8250";
    const std::string controller = platform + "/serial8250:0";
    const std::string port = controller + "/serial8250:0." + std::to_string(index);
    AddDriverLink(platform, "platform", "serial8250");
    AddDriverLink(controller, "serial-base", "ctrl");
    AddDriverLink(port, "serial-base", "port");
    const std::string node = "ttyS" + std::to_string(index);
    const std::string ttyDir = port + "/tty/" + node;
    WriteFile(ttyDir + "/type", "0\n");
    AddDeviceLink(ttyDir, port);
    AddTtyClassEntry(node, ttyDir);
}

void SysfsFixture::AddVirtualTty(const std::string& name) {
    const std::string ttyDir = "devices/virtual/tty/" + name;
    MakeDir(ttyDir);
    AddTtyClassEntry(name, ttyDir);
}

}  // namespace tolvane::discovery_test
