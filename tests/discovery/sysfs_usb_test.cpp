// The Linux USB source's answers, byte by byte: host controllers, the name queries and their
// size rule, hub and connection records, descriptor requests and the device interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "discovery/linux/sysfs_usb.h"
#include "discovery/usb_le.h"
#include "tests/discovery/sysfs_fixture.h"

namespace tolvane::discovery_test {
namespace {

// Every test starts from the fake tree that SetUp builds and asks a SysfsUsbSource rooted in it
// for handles, control answers and device interface records. Control requests go through one
// buffer that carries the request in and the answer out, with canary bytes wherever the input does
// not reach, so a test sees both what was written and what was left alone. Expected bytes come
// from the same shapes that built the devices, or are spelled out by hand. The source keeps its
// reading of the tree for a whole walk, so a test that edits files between requests has to begin a
// new walk before it asks again.
constexpr uint8_t kCanary = 0xA5;

// Used both to add the device to the tree and to compute the descriptors expected back, so vendor
// and product ids change in one place. The strings, the speed and the ttys are also spelled out as
// literals in the expectations of several tests and have to be changed there too.
UsbDeviceShape Probe() {
    UsbDeviceShape shape;
    shape.vendorId = 0x3a51;
    shape.productId = 0x0101;
    shape.manufacturer = "Quarnel Pty Ltd";
    shape.product = "Quarnel Debug Probe";
    shape.serial = "QDP0042";
    // ttyACM0 and ttyACM1 are expected back as COM65 and COM66 in the friendly name, that is 65
    // plus the tty's number.
    shape.acmTtys = {0, 1};
    shape.speed = "480";
    return shape;
}

// usb1 (4 ports): 1-1 probe (ttyACM0, ttyACM1), 1-2 hub (4 ports) with 1-2.3 FTDI (ttyUSB0);
// ports 3 and 4 empty.
class UsbSourceTest : public ::testing::Test {
protected:
    // Parents go in before their children, because a device is added under the name of an existing
    // hub. The connection test expects addresses 2, 3 and 4 for the probe, the hub and the FTDI
    // device, which is the order they are added in here.
    void SetUp() override {
        tree.AddHostController("0000:00:14.0", 1, 4);
        tree.AddDevice("usb1", 1, Probe());
        tree.AddHub("usb1", 2, 4);
        // No speed and no serial number are set on this one. The connection test expects speed
        // value 1 for it, the same value that a speed of 12 gives.
        UsbDeviceShape ftdi;
        ftdi.vendorId = 0x0403;
        ftdi.productId = 0x6001;
        ftdi.manufacturer = "FTDI";
        ftdi.product = "FT232R USB UART";
        ftdi.usbSerialTtys = {0};
        tree.AddDevice("1-2", 3, ftdi);
    }

    // Returns a value, so it can't use gtest's ASSERT macros: a path that does not open records a
    // failure and the test goes on with -1. Closing the handle is left to the caller.
    UsbHandle Open(const std::string& path) {
        const auto handle = source.OpenDevice(path);
        EXPECT_TRUE(handle) << path;
        return handle.value_or(-1);
    }

    // Sends `code` with `input` as the buffer's head, `outSize` bytes of output room and canary
    // bytes after it; checks nothing was written past outSize.
    bool Control(UsbHandle handle, uint32_t code, std::vector<uint8_t> input, uint32_t outSize,
                 std::vector<uint8_t>& output, uint32_t& returned) {
        // Input and output share the buffer, so it has to hold the longer of the two. A 12-byte
        // descriptor request with 21 bytes of output room gets 21 bytes, plus the 64 canary bytes
        // behind them.
        const size_t room = std::max<size_t>(input.size(), outSize);
        // The canary also fills the room behind the input, which is how the name test can tell
        // untouched output from written zeros.
        std::vector<uint8_t> buffer(room + 64, kCanary);
        std::copy(input.begin(), input.end(), buffer.begin());
        const bool ok = source.DeviceIoControl(handle, code, buffer.data(), static_cast<uint32_t>(input.size()),
                                               outSize, returned);
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(room), buffer.end(),
                                [](uint8_t b) { return b == kCanary; }))
            << "written past the buffer";
        // The returned count is held against the room only on success. After a failure it stays
        // visible to the caller, who may check it.
        if (ok) {
            EXPECT_LE(returned, outSize);
        }
        // The copy has outSize bytes whether the call succeeded or not. From `returned` onwards it
        // holds whatever was in the buffer before, canary or input, so callers must not read it as
        // part of the answer.
        output.assign(buffer.begin(), buffer.begin() + static_cast<long>(outSize));
        return ok;
    }

    // Never shorter than the four bytes that the port number is written to; a test that needs a
    // shorter input spells out its bytes. What follows the port is zero.
    static std::vector<uint8_t> PortInput(uint32_t port, size_t size) {
        std::vector<uint8_t> input(std::max<size_t>(size, 4), 0);
        PutLE32(input.data(), port);
        return input;
    }

    // The port number fills bytes 0 to 3 and the USB setup packet follows from byte 4, whose
    // request type stays 0. The descriptor in the answer starts behind this head, at byte 12.
    static std::vector<uint8_t> DescriptorRequest(uint32_t port, uint8_t type, uint8_t index, uint16_t language,
                                                  uint16_t length) {
        std::vector<uint8_t> input(DESCRIPTOR_REQUEST_SIZE, 0);
        PutLE32(input.data(), port);
        input[5] = 6;  // GET_DESCRIPTOR
        // wValue has the descriptor type in its high byte and the index in its low byte: type 3
        // with index 2 gives 0x0302, stored as 02 03.
        PutLE16(input.data() + 6, static_cast<uint16_t>(type << 8 | index));
        // This is wIndex, the language id for strings; the configuration requests here pass 0.
        PutLE16(input.data() + 8, language);
        PutLE16(input.data() + 10, length);
        return input;
    }

    // One walk answers from one reading of the tree; after editing it, a test begins a new walk
    // (as the tree walk does when it asks for the first host controller). Open handles stay.
    void BeginWalk() { source.HostControllerPath(0); }

    // The name from a name record with its head, read up to the NUL.
    static std::string NameIn(const std::vector<uint8_t>& record, uint32_t head) {
        std::string name;
        // Needs two whole bytes for a unit, so a record cut in the middle of a character or before
        // its NUL ends the name without reading past the vector.
        for (size_t i = head; i + 1 < record.size(); i += 2) {
            const uint16_t unit = GetLE16(record.data() + i);
            if (unit == 0) break;
            // Keeps the low byte only, which is enough for the ASCII names and paths in this tree.
            name += static_cast<char>(unit);
        }
        return name;
    }

    SysfsFixture tree;
    // Has to stay below `tree`: members are initialised in the order they are declared, and this
    // one takes its root from the tree. It exists before SetUp adds the first controller, so the
    // buses have to be found when they are asked for.
    SysfsUsbSource source{tree.Root()};
};

// The bus number decides the order, not the text: sorted as strings, usb10 would come before usb2.
// One PCI controller with two buses gives two entries.
TEST_F(UsbSourceTest, ListsOneControllerEntryPerRootHubInBusOrder) {
    tree.AddHostController("0000:00:14.0", 2, 2);   // the same controller's SuperSpeed bus
    tree.AddHostController("0000:00:1d.0", 10, 2);  // bus 10 after bus 2
    std::vector<std::string> paths;
    // Asking for index 0 begins a walk, so the two controllers just added are seen. The first
    // index without a path ends the list.
    for (uint32_t i = 0;; ++i) {
        auto path = source.HostControllerPath(i);
        if (!path) break;
        paths.push_back(*path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"hc:usb1", "hc:usb2", "hc:usb10"}));

    std::vector<std::string> keys;
    for (const std::string& path : paths) {
        const UsbHandle controller = Open(path);
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(controller, USB_QUERY_HCD_DRIVERKEY_NAME, {}, 200, out, returned));
        keys.push_back(NameIn(out, HCD_NAME_HEAD));
        ASSERT_TRUE(Control(controller, USB_QUERY_ROOT_HUB_NAME, {}, 200, out, returned));
        // The root hub's name is the controller's path without its "hc:" prefix, which ties the
        // two ways of naming a bus together.
        EXPECT_EQ("hc:" + NameIn(out, HCD_NAME_HEAD), path);
        source.CloseDevice(controller);
    }
    // The bus name at the end of the key keeps usb1 and usb2 apart, although both hang off
    // 0000:00:14.0.
    EXPECT_EQ(keys, (std::vector<std::string>{"devices/pci0000:00/0000:00:14.0:usb1",
                                              "devices/pci0000:00/0000:00:14.0:usb2",
                                              "devices/pci0000:00/0000:00:1d.0:usb10"}));
}

// The name size rule at every interesting output size: ActualLength always, the name as far as
// it fits, `returned` = min(outSize, ActualLength).
TEST_F(UsbSourceTest, NameRecordsFollowTheSizeRule) {
    struct Query {
        std::string what;
        bool controller;
        uint32_t code;
        // Bytes in front of the name. The last four of them hold ActualLength; a record about a
        // port has the port number before that.
        uint32_t head;
        std::string name;
    };
    const std::vector<Query> queries = {
        {"root hub name", true, USB_QUERY_ROOT_HUB_NAME, HCD_NAME_HEAD, "usb1"},
        {"controller key", true, USB_QUERY_HCD_DRIVERKEY_NAME, HCD_NAME_HEAD, "devices/pci0000:00/0000:00:14.0:usb1"},
        {"connection name", false, USB_QUERY_CONNECTION_NAME, NODE_NAME_HEAD, "1-2"},
        {"device key", false, USB_QUERY_CONNECTION_DRIVERKEY_NAME, NODE_NAME_HEAD,
         "devices/pci0000:00/0000:00:14.0/usb1/1-2"},
    };
    for (const Query& query : queries) {
        SCOPED_TRACE(query.what);
        const UsbHandle handle = Open(query.controller ? "hc:usb1" : "\\\\.\\usb1");
        // Two bytes for each character and two for the closing NUL: the name "1-2" adds (3 + 1) *
        // 2 = 8 bytes to the head.
        const auto actual = static_cast<uint32_t>(query.head + (query.name.size() + 1) * 2);
        std::vector<uint8_t> full(actual, 0);
        if (!query.controller) PutLE32(full.data(), 2);
        PutLE32(full.data() + query.head - 4, actual);
        // Only the low bytes are set. The high bytes and the NUL are the zeros that the vector
        // started with.
        for (size_t i = 0; i < query.name.size(); ++i) full[query.head + 2 * i] = static_cast<uint8_t>(query.name[i]);

        // No name at all, half a character, one character, one byte short, an exact fit and nine
        // bytes to spare. The odd sizes show that the cut is made by bytes and may split a UTF-16
        // unit.
        for (uint32_t outSize : {query.head, query.head + 1, query.head + 2, actual - 1, actual, actual + 9}) {
            SCOPED_TRACE(outSize);
            std::vector<uint8_t> out;
            uint32_t returned = 0;
            // Queries about a port read its number from the first four bytes of the buffer, while
            // the controller's queries take no input.
            const std::vector<uint8_t> input = query.controller ? std::vector<uint8_t>{} : PortInput(2, 4);
            ASSERT_TRUE(Control(handle, query.code, input, outSize, out, returned));
            EXPECT_EQ(returned, std::min(outSize, actual));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + returned, full.begin()));
            // Output room beyond the record must be left alone, not zeroed. With nine bytes to
            // spare, nine canary bytes have to remain.
            EXPECT_TRUE(std::all_of(out.begin() + returned, out.end(), [](uint8_t b) { return b == kCanary; }));
        }
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        const std::vector<uint8_t> input = query.controller ? std::vector<uint8_t>{} : PortInput(2, 4);
        EXPECT_FALSE(Control(handle, query.code, input, query.head - 1, out, returned)) << "no room for the head";
        source.CloseDevice(handle);
    }
}

TEST_F(UsbSourceTest, HubNodeInformationIsAHubDescriptorWithThePortCount) {
    // The root hub counts as self-powered and the external hub as bus-powered, which shows in the
    // last column.
    for (const auto& [hub, ports, busPowered] :
         std::vector<std::tuple<std::string, uint8_t, uint8_t>>{{"usb1", 4, 0}, {"1-2", 4, 1}}) {
        SCOPED_TRACE(hub);
        const UsbHandle handle = Open("\\\\.\\" + hub);
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(handle, USB_QUERY_NODE_INFORMATION, {}, USB_NODE_INFORMATION_SIZE, out, returned));
        // Everything not set below has to be answered as zero, the node type in the first four
        // bytes included. The hub descriptor begins at byte 4 with its length, its type 0x29 and
        // the port count, and the bus-powered flag comes at byte 75.
        std::vector<uint8_t> expected(USB_NODE_INFORMATION_SIZE, 0);
        expected[4] = 9;
        expected[5] = 0x29;
        expected[6] = ports;
        expected[75] = busPowered;
        EXPECT_EQ(out, expected);
        EXPECT_EQ(returned, USB_NODE_INFORMATION_SIZE);
        // A fixed-size record is not cut to fit as names are: one byte too few and the request
        // fails.
        EXPECT_FALSE(Control(handle, USB_QUERY_NODE_INFORMATION, {}, USB_NODE_INFORMATION_SIZE - 1, out, returned));
        source.CloseDevice(handle);
    }
}

TEST_F(UsbSourceTest, ConnectionInformationDescribesEachPort) {
    struct PortCase {
        std::string hub;
        uint32_t port;
        uint32_t status;
        uint8_t isHub;
        uint8_t speed;
        uint16_t address;
        // Left empty where the descriptor is not compared.
        std::vector<uint8_t> descriptor;
    };
    // Has to match what AddHub puts into the tree, since its device descriptor is compared byte
    // for byte.
    UsbDeviceShape hubShape;
    hubShape.vendorId = 0x05e3;
    hubShape.productId = 0x0608;
    hubShape.product = "USB2.0 Hub";
    hubShape.hubPorts = 4;
    // An empty port is still a port of the hub, so the request succeeds and reports no device,
    // with zeros for speed, address and all 18 bytes of the device descriptor.
    const std::vector<PortCase> cases = {
        {"usb1", 1, DEVICE_CONNECTED, 0, 2, 2, DeviceDescriptorFor(Probe())},
        {"usb1", 2, DEVICE_CONNECTED, 1, 2, 3, DeviceDescriptorFor(hubShape)},
        {"usb1", 3, NO_DEVICE_CONNECTED, 0, 0, 0, std::vector<uint8_t>(18, 0)},
        {"1-2", 3, DEVICE_CONNECTED, 0, 1, 4, {}},
        {"1-2", 4, NO_DEVICE_CONNECTED, 0, 0, 0, std::vector<uint8_t>(18, 0)},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.hub + " port " + std::to_string(c.port));
        const UsbHandle handle = Open("\\\\.\\" + c.hub);
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(handle, USB_QUERY_CONNECTION_INFORMATION_EX,
                            PortInput(c.port, CONNECTION_INFO_SIZE), CONNECTION_INFO_SIZE, out, returned));
        EXPECT_EQ(returned, CONNECTION_INFO_SIZE);
        // The port number stays in the answer for empty ports too.
        EXPECT_EQ(GetLE32(out.data() + CONNECTION_INFO_INDEX), c.port);
        EXPECT_EQ(GetLE32(out.data() + CONNECTION_INFO_STATUS), c.status);
        EXPECT_EQ(out[CONNECTION_INFO_IS_HUB], c.isHub);
        EXPECT_EQ(out[CONNECTION_INFO_SPEED], c.speed);
        EXPECT_EQ(GetLE16(out.data() + CONNECTION_INFO_ADDRESS), c.address);
        // A connected device reports configuration 1, an empty port 0.
        EXPECT_EQ(out[CONNECTION_INFO_CONFIGURATION], c.status == DEVICE_CONNECTED ? 1 : 0);
        EXPECT_EQ(GetLE32(out.data() + CONNECTION_INFO_OPEN_PIPES), 0u);
        if (!c.descriptor.empty()) {
            EXPECT_TRUE(std::equal(c.descriptor.begin(), c.descriptor.end(), out.begin() + CONNECTION_INFO_DESCRIPTOR));
        }
        EXPECT_TRUE(std::all_of(out.begin() + CONNECTION_INFO_PIPES, out.end(), [](uint8_t b) { return b == 0; }));
        source.CloseDevice(handle);
    }
}

// What marks the device on a port as a hub: the hub class in its device descriptor, or ports
// from the hub driver, which serves only devices with a hub interface; without a readable
// device descriptor, the attributes alone.
TEST_F(UsbSourceTest, HubsAreTheHubClassOrHaveAHubInterfaceWithPorts) {
    UsbDeviceShape hub;
    hub.hubPorts = 4;
    // Clearing the class in the device descriptor leaves the hub interface in the configuration as
    // the only sign of a hub.
    Bytes hubInterfaceOnly = DeviceDescriptorFor(hub);
    hubInterfaceOnly[4] = 0;  // bDeviceClass
    const Bytes hubConfiguration = ConfigurationFor(hub);
    hubInterfaceOnly.insert(hubInterfaceOnly.end(), hubConfiguration.begin(), hubConfiguration.end());
    UsbDeviceShape classOnly;
    // The reverse case: the device descriptor says hub, but the configuration behind it has no hub
    // interface.
    classOnly.deviceClass = 0x09;
    Bytes hubClassOnly = DeviceDescriptorFor(classOnly);
    const Bytes plainConfiguration = ConfigurationFor(classOnly);
    hubClassOnly.insert(hubClassOnly.end(), plainConfiguration.begin(), plainConfiguration.end());
    // Neither sign of a hub. The configuration can be reused because it carries no hub interface.
    Bytes plain = DeviceDescriptorFor(UsbDeviceShape{});
    plain.insert(plain.end(), plainConfiguration.begin(), plainConfiguration.end());

    // The attributes contradict the descriptors on purpose. With a hub interface, no ports and a
    // class attribute of "09" the answer is 0, so a readable descriptor overrules the attribute.
    // In the last three rows the descriptors file is empty and either attribute is enough to make
    // a hub.
    const struct {
        const char* name;
        Bytes descriptors;
        const char* deviceClassAttribute;
        const char* maxchild;
        uint8_t isHub;
    } cases[] = {
        {"hub class without ports", hubClassOnly, "00", "0", 1},
        {"hub interface with ports", hubInterfaceOnly, "00", "4", 1},
        {"hub interface without ports", hubInterfaceOnly, "09", "0", 0},
        {"ports without a hub interface", plain, "09", "4", 0},
        {"no descriptor, hub class attribute", {}, "09", "0", 1},
        {"no descriptor, ports", {}, "00", "2", 1},
        {"no descriptor, neither", {}, "00", "0", 0},
    };
    const std::string dir = tree.DirOf("1-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.WriteBytes(dir + "/descriptors", c.descriptors);
        tree.WriteFile(dir + "/bDeviceClass", std::string(c.deviceClassAttribute) + "\n");
        tree.WriteFile(dir + "/maxchild", std::string(c.maxchild) + "\n");
        // Without a new walk, the later cases would be answered from the files of the first one.
        BeginWalk();
        const UsbHandle handle = Open("\\\\.\\usb1");
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(handle, USB_QUERY_CONNECTION_INFORMATION_EX, PortInput(1, CONNECTION_INFO_SIZE),
                            CONNECTION_INFO_SIZE, out, returned));
        EXPECT_EQ(out[CONNECTION_INFO_IS_HUB], c.isHub);
        source.CloseDevice(handle);
    }
}

TEST_F(UsbSourceTest, PortsOutsideTheHubAndUnsupportedRequestsFail) {
    const UsbHandle hub = Open("\\\\.\\usb1");
    std::vector<uint8_t> out;
    // Starts at a value other than 0, so the check after the loop shows that a failing request
    // sets it to 0.
    uint32_t returned = 7;
    // usb1 has ports 1 to 4. These are the numbers just below and just above that range, and the
    // largest one, which would wrap to 0 if 1 were added to it.
    for (uint32_t port : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_INFORMATION_EX, PortInput(port, CONNECTION_INFO_SIZE),
                             CONNECTION_INFO_SIZE, out, returned))
            << port;
        EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_DRIVERKEY_NAME, PortInput(port, 4), 64, out, returned));
        EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(port, 2, 0, 0, 9),
                             21, out, returned));
    }
    EXPECT_EQ(returned, 0u);
    // Record sizes too small for the request.
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_INFORMATION_EX, PortInput(1, CONNECTION_INFO_SIZE),
                         CONNECTION_INFO_SIZE - 1, out, returned));
    // Three bytes can't hold the four-byte port number, however much output room there is.
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_INFORMATION_EX, {1, 0, 0}, CONNECTION_INFO_SIZE, out,
                         returned));
    // The port is valid, but 11 bytes are one short of the request head.
    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, PortInput(1, 11), 100, out, returned));
    // The older connection record is never answered; a controller code means nothing to a hub.
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_INFORMATION, PortInput(1, CONNECTION_INFO_SIZE),
                         CONNECTION_INFO_SIZE, out, returned));
    EXPECT_FALSE(Control(hub, USB_QUERY_HCD_DRIVERKEY_NAME, {}, 100, out, returned));
    // Names of empty ports and hub names of ports without a hub.
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_DRIVERKEY_NAME, PortInput(3, 4), 64, out, returned));
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_NAME, PortInput(3, 4), 64, out, returned));
    EXPECT_FALSE(Control(hub, USB_QUERY_CONNECTION_NAME, PortInput(1, 4), 64, out, returned));
    // A closed handle answers nothing.
    source.CloseDevice(hub);
    EXPECT_FALSE(Control(hub, USB_QUERY_NODE_INFORMATION, {}, USB_NODE_INFORMATION_SIZE, out, returned));
}

TEST_F(UsbSourceTest, OpensOnlyControllersAndHubsItKnows) {
    for (const std::string path : {"hc:usb1", "\\\\.\\usb1", "\\\\.\\1-2"}) {
        EXPECT_TRUE(source.OpenDevice(path)) << path;
    }
    // A bus that is not there, a device behind the controller prefix, devices that are not hubs,
    // an interface, relative paths, and names without a prefix or without anything behind it. The
    // last one would lead back to usb1 if it were joined to a directory, so names have to be
    // matched as a whole and not resolved as paths.
    for (const std::string path :
         {"hc:usb9", "hc:1-1", "\\\\.\\usb9", "\\\\.\\1-1", "\\\\.\\1-2.3", "\\\\.\\1-1:1.0", "\\\\.\\..",
          "\\\\.\\../../class/tty", "\\\\.\\", "usb1", "", "hc:usb1/../usb1"}) {
        EXPECT_FALSE(source.OpenDevice(path)) << path;
    }
}

TEST_F(UsbSourceTest, ConfigurationDescriptorIsTheSetAfterTheDeviceDescriptor) {
    const UsbHandle hub = Open("\\\\.\\usb1");
    const std::vector<uint8_t> configuration = ConfigurationFor(Probe());
    std::vector<uint8_t> out;
    uint32_t returned = 0;
    // The usual two steps: ask for the 9-byte configuration descriptor first, read the length of
    // the whole set from it, then ask again with room for all of it. The first answer is 12 + 9 =
    // 21 bytes.
    ASSERT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 2, 0, 0, 9), 21, out,
                        returned));
    ASSERT_EQ(returned, 21u);
    EXPECT_TRUE(std::equal(configuration.begin(), configuration.begin() + 9, out.begin() + 12));
    // wTotalLength is at offset 2 of the configuration descriptor, which starts at byte 12 of the
    // answer.
    const uint16_t total = GetLE16(out.data() + 12 + 2);
    ASSERT_EQ(total, configuration.size());

    // The room is exactly the head and the set, so everything behind byte 12 can be compared with
    // the whole configuration.
    ASSERT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 2, 0, 0, 1000),
                        12u + total, out, returned));
    EXPECT_EQ(returned, 12u + total) << "no more than the set, whatever wLength asks";
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), configuration);
    EXPECT_EQ(GetLE32(out.data()), 1u) << "the request head stays";

    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 2, 1, 0, 9), 21,
                         out, returned))
        << "one configuration only";
}

TEST_F(UsbSourceTest, ConfigurationSetsAreFoundByTheirDescriptorsNotTheirTotalLength) {
    // Two sets; the first claims to be longer than it is, as devices do.
    std::vector<uint8_t> first = ConfigurationFor(Probe());
    std::vector<uint8_t> second = ConfigurationFor(UsbDeviceShape{});
    second[5] = 2;  // bConfigurationValue
    // Going by this length would take 40 bytes too many for the first set and look for the second
    // one in the wrong place. The answer keeps the wrong value, since the bytes are handed over as
    // they are in the file.
    PutLE16(first.data() + 2, static_cast<uint16_t>(first.size() + 40));
    std::vector<uint8_t> descriptors = DeviceDescriptorFor(Probe());
    // bNumConfigurations, the last byte of the device descriptor.
    descriptors[17] = 2;
    descriptors.insert(descriptors.end(), first.begin(), first.end());
    descriptors.insert(descriptors.end(), second.begin(), second.end());
    // No request has been made yet in this test, so the first one reads the new file without an
    // extra BeginWalk.
    tree.WriteBytes(tree.DirOf("1-1") + "/descriptors", descriptors);

    const UsbHandle hub = Open("\\\\.\\usb1");
    for (const auto& [index, expected] :
         std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{{0, first}, {1, second}}) {
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        // Both wLength and the output room have to exceed the set; otherwise they would make the
        // cut and hide where the source thinks the set ends.
        ASSERT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION,
                            DescriptorRequest(1, 2, index, 0, 0xFFFF), 12 + 200, out, returned));
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + returned), expected) << int{index};
    }
}

TEST_F(UsbSourceTest, StringDescriptorsComeFromTheTextAttributes) {
    const UsbHandle hub = Open("\\\\.\\usb1");
    // Builds a string descriptor for ASCII text: total length, type 3, then two bytes per
    // character. "QDP0042" has 7 characters and gives a length byte of 2 + 14 = 16.
    auto stringOf = [&](const std::string& text) {
        std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
        return d;
    };
    struct StringCase {
        uint8_t index;
        uint16_t language;
        uint16_t length;
        std::vector<uint8_t> expected;
    };
    // Index 0 is the list of languages, here only 0x0409; 1 to 3 are manufacturer, product and
    // serial number. In the last row the length byte stays 40, that is 2 + 2 * 19 characters,
    // although only 6 bytes are returned, so a caller can tell that the text was cut.
    const std::vector<StringCase> cases = {
        {0, 0, 255, {4, 3, 0x09, 0x04}},
        {1, 0x0409, 255, stringOf("Quarnel Pty Ltd")},
        {2, 0x0409, 255, stringOf("Quarnel Debug Probe")},
        {3, 0x0409, 255, stringOf("QDP0042")},
        {2, 0x0407, 255, stringOf("Quarnel Debug Probe")},  // any language gets the one text
        {2, 0x0409, 6, {40, 3, 'Q', 0, 'u', 0}},           // wLength cuts the answer
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(int{c.index});
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION,
                            DescriptorRequest(1, 3, c.index, c.language, c.length), STRING_REQUEST_SIZE, out,
                            returned));
        // The count includes the 12-byte request head, so the answer cut to 6 bytes returns 18.
        EXPECT_EQ(returned, 12 + c.expected.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + returned), c.expected);
    }
    std::vector<uint8_t> out;
    uint32_t returned = 0;
    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 3, 4, 0x0409, 255),
                         STRING_REQUEST_SIZE, out, returned))
        << "not one of the device's strings";
    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 7, 0, 0, 255),
                         STRING_REQUEST_SIZE, out, returned))
        << "a descriptor type it does not serve";
    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(3, 3, 0, 0, 255),
                         STRING_REQUEST_SIZE, out, returned))
        << "an empty port";
    tree.Remove(tree.DirOf("1-1") + "/serial");
    EXPECT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 3, 3, 0x0409, 255),
                        STRING_REQUEST_SIZE, out, returned))
        << "one walk answers from what it read";
    // The hub's handle was opened before this and is used again below without being reopened.
    BeginWalk();
    EXPECT_FALSE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 3, 3, 0x0409, 255),
                         STRING_REQUEST_SIZE, out, returned))
        << "the attribute is missing";
}

// Texts beyond ASCII, malformed UTF-8 and texts too long for one descriptor.
TEST_F(UsbSourceTest, StringTextsBecomeUtf16WithinOneDescriptor) {
    struct TextCase {
        std::string name;
        std::string text;
        std::vector<uint16_t> units;
    };
    // The length of a descriptor is a single byte. 126 units make 2 + 252 = 254 bytes; one more
    // would make 256, which no longer fits.
    std::vector<uint16_t> longUnits(126, 'x');
    std::vector<uint16_t> pairAtEnd(125, 'y');  // the pair would be units 126 and 127: left out whole
    // Each byte that can't be decoded becomes its own U+FFFD: in the malformed text FF and C3 give
    // one each, the parenthesis after C3 survives, and the unfinished E2 82 gives two. A surrogate
    // encoded in UTF-8 is malformed as well and gives three. U+1F50C lies beyond 16 bits and
    // becomes the pair D83D DD0C.
    const std::vector<TextCase> cases = {
        {"Empty", "", {}},
        {"TwoAndThreeByteForms", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", {'G', 'r', 0xFC, 0xDF, ' ', 0x20AC}},
        {"SupplementaryPlane", "\xF0\x9F\x94\x8C", {0xD83D, 0xDD0C}},
        {"MalformedBytes", "a\xFF\xC3(\xE2\x82", {'a', 0xFFFD, 0xFFFD, '(', 0xFFFD, 0xFFFD}},
        {"EncodedSurrogate", "\xED\xA0\x80z", {0xFFFD, 0xFFFD, 0xFFFD, 'z'}},
        {"TooLong", std::string(300, 'x'), longUnits},
        {"PairAcrossTheLimit", std::string(125, 'y') + "\xF0\x9F\x94\x8C", pairAtEnd},
    };
    const UsbHandle hub = Open("\\\\.\\usb1");
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The newline that ends the attribute must not show up in the units. The empty text
        // therefore gives a descriptor of just 2 bytes, unlike a missing attribute, which makes
        // the request fail.
        tree.WriteFile(tree.DirOf("1-1") + "/product", c.text + "\n");
        BeginWalk();
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(hub, USB_QUERY_DESCRIPTOR_FROM_CONNECTION, DescriptorRequest(1, 3, 2, 0x0409, 255),
                            STRING_REQUEST_SIZE, out, returned));
        ASSERT_EQ(returned, 12 + 2 + 2 * c.units.size());
        EXPECT_EQ(out[12], 2 + 2 * c.units.size());
        EXPECT_EQ(out[13], 3);
        std::vector<uint16_t> units;
        for (size_t i = 14; i < returned; i += 2) units.push_back(GetLE16(out.data() + i));
        EXPECT_EQ(units, c.units);
    }
}

TEST_F(UsbSourceTest, DeviceInterfacesDescribeEveryDeviceAndItsPorts) {
    UsbDeviceShape bare;  // no strings, one interface
    bare.vendorId = 0x1234;
    // Added last but expected between the hub and the FTDI device, so the rows follow the place in
    // the tree and not the order of creation.
    tree.AddDevice("1-2", 1, bare);
    ASSERT_TRUE(source.OpenUsbDeviceInterfaces());
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>>>
        rows;
    UsbInterfaceDevice device;
    uint32_t index = 0;
    // The loop stops at the end of the list and at a failure alike; the check behind it tells
    // which one it was.
    for (; source.UsbDeviceInterface(index, device) == UsbHostSource::Fetch::Item; ++index) {
        rows.emplace_back(device.friendlyName, device.deviceDescription, device.driverKey, device.devicePath);
    }
    EXPECT_EQ(source.UsbDeviceInterface(index, device), UsbHostSource::Fetch::NoMoreItems);
    source.CloseUsbDeviceInterfaces();
    // With the snapshot closed even index 0 fails, which is a different answer from a list that
    // has run out.
    EXPECT_EQ(source.UsbDeviceInterface(0, device), UsbHostSource::Fetch::Failed);

    const std::string bus = "devices/pci0000:00/0000:00:14.0/usb1/";
    using Row = decltype(rows)::value_type;
    // The root hub is not listed, and a hub comes before the devices on it. Only devices with ttys
    // have a friendly name: the description followed by their ports, where ttyUSB0 is COM129. A
    // device without a product text is described as "USB Device". The device path is the driver
    // key behind "usbdev:".
    const std::vector<Row> expected = {
        {"Quarnel Debug Probe (COM65) (COM66)", "Quarnel Debug Probe", bus + "1-1", "usbdev:" + bus + "1-1"},
        {std::nullopt, "USB2.0 Hub", bus + "1-2", "usbdev:" + bus + "1-2"},
        {std::nullopt, "USB Device", bus + "1-2/1-2.1", "usbdev:" + bus + "1-2/1-2.1"},
        {"FT232R USB UART (COM129)", "FT232R USB UART", bus + "1-2/1-2.3", "usbdev:" + bus + "1-2/1-2.3"},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(UsbSourceTest, FriendlyNameKeepsItsPortsWithinTheRecordLimit) {
    tree.WriteFile(tree.DirOf("1-1") + "/product", std::string(400, 'P') + "\n");
    ASSERT_TRUE(source.OpenUsbDeviceInterfaces());
    UsbInterfaceDevice device;
    ASSERT_EQ(source.UsbDeviceInterface(0, device), UsbHostSource::Fetch::Item);
    ASSERT_TRUE(device.friendlyName);
    // The ports " (COM65) (COM66)" take 16 characters, so 239 of the 400 letters remain in front
    // of them. Cutting the finished name at 255 instead would lose the ports.
    EXPECT_EQ(device.friendlyName->size(), 255u);
    EXPECT_TRUE(device.friendlyName->ends_with("PPP (COM65) (COM66)")) << *device.friendlyName;
    // The description has no ports to keep and is cut on its own, at the full 255 characters.
    EXPECT_EQ(device.deviceDescription, std::string(255, 'P'));
    source.CloseUsbDeviceInterfaces();
}

// A walk begun by the interface snapshot goes on through the host controllers and the hub
// requests, answered from what it read; closing the snapshot ends it.
TEST_F(UsbSourceTest, OneWalkAnswersFromOneReading) {
    // Opens a new handle each time, which shows that opening a hub does not start a new reading.
    auto speedOnPort1 = [&] {
        const UsbHandle hub = Open("\\\\.\\usb1");
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        EXPECT_TRUE(Control(hub, USB_QUERY_CONNECTION_INFORMATION_EX, PortInput(1, CONNECTION_INFO_SIZE),
                            CONNECTION_INFO_SIZE, out, returned));
        source.CloseDevice(hub);
        return out[CONNECTION_INFO_SPEED];
    };
    ASSERT_TRUE(source.OpenUsbDeviceInterfaces());
    // Both changes come after the snapshot was taken, so neither may be seen until it is closed.
    tree.WriteFile(tree.DirOf("1-1") + "/speed", "5000\n");
    tree.AddHostController("0000:00:1d.0", 2, 2);
    // Index 0 would otherwise begin a new walk; while the snapshot is open it joins the one in
    // progress.
    EXPECT_EQ(source.HostControllerPath(0), "hc:usb1");
    EXPECT_FALSE(source.HostControllerPath(1)) << "the bus as the walk listed it";
    EXPECT_EQ(speedOnPort1(), 2) << "480, as read when the walk began";
    source.CloseUsbDeviceInterfaces();

    // This hub request comes first after the close and reads the tree itself, without a call for
    // controller 0.
    EXPECT_EQ(speedOnPort1(), 3) << "a new walk reads the tree again";
    // Index 1 begins no walk of its own, so it sees the second bus through the reading that the
    // hub request has just made.
    EXPECT_EQ(source.HostControllerPath(1), "hc:usb2");
}

TEST_F(UsbSourceTest, ReportsDeviceSpeedsAsTheConnectionSpeed) {
    // Speeds from 5000 up share the value 3. Text that is not a speed, or is empty, counts as 1,
    // like 12.
    const std::vector<std::pair<std::string, uint8_t>> speeds = {
        {"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 3}, {"10000", 3}, {"20000", 3}, {"unknown", 1}, {"", 1}};
    // One handle serves all rounds, since beginning a walk does not close it.
    const UsbHandle hub = Open("\\\\.\\usb1");
    for (const auto& [text, value] : speeds) {
        tree.WriteFile(tree.DirOf("1-1") + "/speed", text + "\n");
        BeginWalk();
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        ASSERT_TRUE(Control(hub, USB_QUERY_CONNECTION_INFORMATION_EX, PortInput(1, CONNECTION_INFO_SIZE),
                            CONNECTION_INFO_SIZE, out, returned));
        EXPECT_EQ(out[CONNECTION_INFO_SPEED], value) << text;
    }
}

}  // namespace
}  // namespace tolvane::discovery_test
