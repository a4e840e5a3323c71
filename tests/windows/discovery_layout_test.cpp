// The records discovery reads byte by byte, and the codes and classes it asks for, against the
// SDK's own structures, macros and GUIDs. The program's headers spell the SDK's names as
// constants, which the SDK headers turn into macros: their values are taken first, under
// other names, and the SDK headers come after.
#include <cstddef>
#include <cstdint>

#include "discovery/device_change.h"
#include "discovery/win32/port_entry.h"
#include "discovery/win32/port_enumeration.h"
#include "discovery/win32/setupapi_answers.h"
#include "discovery/win32/usb_source.h"

namespace program {
namespace t = tolvane;
// Each copy is constexpr, so the comparisons further down are settled while compiling: a wrong
// value stops the build before any test can run. The alias t stays inside this namespace and does
// not reach the tests.
constexpr uint32_t hcdDriverKeyName = t::USB_QUERY_HCD_DRIVERKEY_NAME;
constexpr uint32_t rootHubName = t::USB_QUERY_ROOT_HUB_NAME;
constexpr uint32_t nodeInformation = t::USB_QUERY_NODE_INFORMATION;
constexpr uint32_t connectionInformationEx = t::USB_QUERY_CONNECTION_INFORMATION_EX;
constexpr uint32_t connectionInformation = t::USB_QUERY_CONNECTION_INFORMATION;
constexpr uint32_t connectionDriverKeyName = t::USB_QUERY_CONNECTION_DRIVERKEY_NAME;
constexpr uint32_t connectionName = t::USB_QUERY_CONNECTION_NAME;
constexpr uint32_t descriptorFromConnection = t::USB_QUERY_DESCRIPTOR_FROM_CONNECTION;
constexpr uint32_t deviceArrival = t::NOTICE_DEVICE_ARRIVAL;
constexpr uint32_t deviceQueryRemove = t::NOTICE_DEVICE_QUERY_REMOVE;
constexpr uint32_t deviceRemoveComplete = t::NOTICE_DEVICE_REMOVE_COMPLETE;
constexpr uint32_t portDeviceType = t::NOTICE_DEVICE_TYPE_PORT;
}  // namespace program

#include <initguid.h>
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <devguid.h>
#include <usbioctl.h>
#include <usbiodef.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include "discovery/win32/win32_device_calls.h"

namespace {

using namespace tolvane;

// I/O control codes.
static_assert(program::hcdDriverKeyName == IOCTL_GET_HCD_DRIVERKEY_NAME);
// The SDK gives this code and IOCTL_USB_GET_NODE_INFORMATION the same number, 0x220408. The device
// the handle was opened on decides the meaning: a host controller answers with its root hub's
// name, a hub with its node information. The two constants being equal is therefore no mistake.
static_assert(program::rootHubName == IOCTL_USB_GET_ROOT_HUB_NAME);
static_assert(program::nodeInformation == IOCTL_USB_GET_NODE_INFORMATION);
static_assert(program::connectionInformationEx == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
static_assert(program::connectionInformation == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert(program::connectionDriverKeyName == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
static_assert(program::connectionName == IOCTL_USB_GET_NODE_CONNECTION_NAME);
static_assert(program::descriptorFromConnection == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);

// USB_NODE_INFORMATION: the hub descriptor, with its port count, sits behind NodeType.
static_assert(USB_NODE_INFORMATION_SIZE == sizeof(USB_NODE_INFORMATION));
// The SDK packs these records to single bytes. NodeType takes 4 bytes, then the descriptor's
// length and type take one each, which puts the port count at offset 6.
static_assert(NODE_INFO_NUMBER_OF_PORTS ==
              offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts));

// USB_NODE_CONNECTION_INFORMATION_EX and the older record it is converted from.
using ConnectionEx = USB_NODE_CONNECTION_INFORMATION_EX;
using Connection = USB_NODE_CONNECTION_INFORMATION;
// Packing leaves no gaps, so fields may sit at odd offsets: the index at 0, the 18-byte device
// descriptor at 4, the configuration value at 22, the speed at 23, the hub flag at 24, the address
// at 25, the open pipe count at 27, the status at 31 and the pipes at 35.
static_assert(CONNECTION_INFO_INDEX == offsetof(ConnectionEx, ConnectionIndex));
static_assert(CONNECTION_INFO_DESCRIPTOR == offsetof(ConnectionEx, DeviceDescriptor));
static_assert(DEVICE_DESCRIPTOR_SIZE == sizeof(USB_DEVICE_DESCRIPTOR));
static_assert(CONNECTION_INFO_CONFIGURATION == offsetof(ConnectionEx, CurrentConfigurationValue));
static_assert(CONNECTION_INFO_SPEED == offsetof(ConnectionEx, Speed));
static_assert(CONNECTION_INFO_IS_HUB == offsetof(ConnectionEx, DeviceIsHub));
static_assert(CONNECTION_INFO_ADDRESS == offsetof(ConnectionEx, DeviceAddress));
static_assert(CONNECTION_INFO_OPEN_PIPES == offsetof(ConnectionEx, NumberOfOpenPipes));
static_assert(CONNECTION_INFO_STATUS == offsetof(ConnectionEx, ConnectionStatus));
static_assert(CONNECTION_INFO_PIPES == offsetof(ConnectionEx, PipeList));
// PipeList is declared with no elements, so sizeof the record would leave no room for pipes. Space
// for 30 entries is added by hand: 35 + 30 * 11 = 365 bytes.
static_assert(CONNECTION_INFO_SIZE == offsetof(ConnectionEx, PipeList) + 30 * sizeof(USB_PIPE_INFO));
// A 7-byte endpoint descriptor and a 4-byte schedule offset. With ordinary alignment this would be
// 12, and each entry after the first would be read from the wrong place.
static_assert(sizeof(USB_PIPE_INFO) == 11);
// The older record differs only in naming LowSpeed where the EX record has Speed.
static_assert(offsetof(Connection, ConnectionIndex) == offsetof(ConnectionEx, ConnectionIndex));
// These equalities let one set of CONNECTION_INFO offsets serve both records. If one field moved
// in only one of them, the shared offset would read a neighbouring field.
static_assert(offsetof(Connection, DeviceDescriptor) == offsetof(ConnectionEx, DeviceDescriptor));
static_assert(offsetof(Connection, CurrentConfigurationValue) == offsetof(ConnectionEx, CurrentConfigurationValue));
// Same byte, opposite sense: LowSpeed is a flag, so 1 means low speed, while in the EX record 1 is
// UsbFullSpeed and low speed is 0. The byte can't be carried across unchanged.
static_assert(CONNECTION_INFO_SPEED == offsetof(Connection, LowSpeed));
static_assert(offsetof(Connection, DeviceIsHub) == offsetof(ConnectionEx, DeviceIsHub));
static_assert(offsetof(Connection, DeviceAddress) == offsetof(ConnectionEx, DeviceAddress));
static_assert(offsetof(Connection, NumberOfOpenPipes) == offsetof(ConnectionEx, NumberOfOpenPipes));
static_assert(offsetof(Connection, ConnectionStatus) == offsetof(ConnectionEx, ConnectionStatus));
static_assert(offsetof(Connection, PipeList) == offsetof(ConnectionEx, PipeList));
// The SDK side is an enumeration, not a macro, so its values come from the order of the
// enumerators: 0, 1 and 2 for these three.
static_assert(NO_DEVICE_CONNECTED == NoDeviceConnected);
static_assert(DEVICE_CONNECTED == DeviceConnected);
static_assert(DEVICE_FAILED_ENUMERATION == DeviceFailedEnumeration);
static_assert(UsbLowSpeed == 0 && UsbFullSpeed == 1);

// The device descriptor's fields read by offset.
static_assert(DEVICE_DESCRIPTOR_VENDOR == offsetof(USB_DEVICE_DESCRIPTOR, idVendor));
static_assert(DEVICE_DESCRIPTOR_PRODUCT == offsetof(USB_DEVICE_DESCRIPTOR, idProduct));
// This field and the next hold one-byte string descriptor indexes, not text. By the USB standard,
// index 0 means the device has no such string.
static_assert(DEVICE_DESCRIPTOR_MANUFACTURER_INDEX == offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer));
static_assert(DEVICE_DESCRIPTOR_PRODUCT_INDEX == offsetof(USB_DEVICE_DESCRIPTOR, iProduct));

// USB_DESCRIPTOR_REQUEST: the port, then the setup packet whose wValue, wIndex and wLength the
// walk writes at 6, 8 and 10; the descriptor follows at 12.
static_assert(DESCRIPTOR_REQUEST_SIZE == offsetof(USB_DESCRIPTOR_REQUEST, Data));
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, ConnectionIndex) == 0);
// The port number fills bytes 0 to 3, and bmRequest and bRequest take bytes 4 and 5, so the first
// 16-bit setup field starts at 6.
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wValue) == 6);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wIndex) == 8);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wLength) == 10);
// A descriptor states its own length in one byte, so 255 is the longest a string descriptor can
// be. With the 12-byte request in front, the buffer is 267 bytes.
static_assert(STRING_REQUEST_SIZE == offsetof(USB_DESCRIPTOR_REQUEST, Data) + 255);

// The name queries: the first ask is the record with room for one character.
static_assert(HCD_NAME_HEAD == offsetof(USB_ROOT_HUB_NAME, RootHubName));
// ActualLength is a 4-byte field directly before the name, so it can be found by stepping back 4
// from the head. Here the head is 4 and the length sits at 0.
static_assert(offsetof(USB_ROOT_HUB_NAME, ActualLength) == HCD_NAME_HEAD - 4);
// Four bytes of length and one 2-byte wide character. Without packing, the size would be rounded
// up to 8.
static_assert(sizeof(USB_ROOT_HUB_NAME) == 6);
static_assert(HCD_NAME_HEAD == offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName));
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == 6);
// The per-port records begin with a connection index, which moves everything 4 bytes along
// compared with the controller's records: length at 4, name at 8, and 10 bytes in all with one
// character.
static_assert(NODE_NAME_HEAD == offsetof(USB_NODE_CONNECTION_NAME, NodeName));
static_assert(offsetof(USB_NODE_CONNECTION_NAME, ActualLength) == NODE_NAME_HEAD - 4);
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10);
static_assert(NODE_NAME_HEAD == offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
static_assert(offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, ActualLength) == NODE_NAME_HEAD - 4);
static_assert(sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME) == 10);

// SetupAPI records and values.
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
// SetupAPI expects cbSize to hold the size of this fixed structure, not of the whole buffer. In a
// 64-bit build that is 8, although the path already starts at 4, so the size can't be used as the
// path's offset. The 32-byte SP_DEVINFO_DATA also holds only for 64-bit, where its last field is
// pointer-sized.
static_assert(INTERFACE_DETAIL_FIXED_SIZE == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(INTERFACE_DETAIL_PATH_OFFSET == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(PROPERTY_TYPE_STRING == REG_SZ);
// This is the program's own buffer size, not an SDK value; the check pins the number itself.
static_assert(PORT_PROPERTY_BUFFER_SIZE == 1024);
// From here to the error code the SDK's macros are compared with literal numbers rather than with
// named constants of the program.
static_assert(DIGCF_PRESENT == 0x02 && DIGCF_DEVICEINTERFACE == 0x10);
static_assert(SPDRP_FRIENDLYNAME == 0x0C && SPDRP_SERVICE == 0x04);
// SetupAPI's enumeration calls report this error when the index has passed the last item, so it
// marks the normal end of a list.
static_assert(ERROR_NO_MORE_ITEMS == 259);

// Port arrival and removal notices.
static_assert(program::deviceArrival == DBT_DEVICEARRIVAL);
static_assert(program::deviceQueryRemove == DBT_DEVICEQUERYREMOVE);
static_assert(program::deviceRemoveComplete == DBT_DEVICEREMOVECOMPLETE);
// The device type in a notice's header tells which record follows it. Only the port type is
// followed by a port name.
static_assert(program::portDeviceType == DBT_DEVTYP_PORT);

// IsEqualGUID compares memory at run time, so these checks need a test instead of a static_assert.
// Including initguid.h ahead of the other SDK headers makes their DEFINE_GUID lines define the
// GUIDs here rather than only declare them. EXPECT_TRUE lets the remaining comparisons run after a
// mismatch.
TEST(DiscoveryLayout, ClassesAreTheSdkGuids) {
    EXPECT_TRUE(IsEqualGUID(GUID_COMPORT_INTERFACE, GUID_DEVINTERFACE_COMPORT));
    // This one is a device setup class, whereas the other three are device interface classes. The
    // two kinds are separate sets of GUIDs, and SetupAPI needs DIGCF_DEVICEINTERFACE to look up
    // the interface kind.
    EXPECT_TRUE(IsEqualGUID(GUID_PORTS_SETUP_CLASS, GUID_DEVCLASS_PORTS));
    EXPECT_TRUE(IsEqualGUID(GUID_USB_DEVICE_INTERFACE, GUID_DEVINTERFACE_USB_DEVICE));
    EXPECT_TRUE(IsEqualGUID(GUID_USB_HOST_CONTROLLER_INTERFACE, GUID_DEVINTERFACE_USB_HOST_CONTROLLER));
}

}  // namespace
