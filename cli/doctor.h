// tolvane-flash doctor: what stands between this user and a working update. The system's code
// gathers the facts (GatherDoctorFacts in cli/flash_platform.h); this turns them into the
// report, with one line of what to do for each problem, and the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "serial/serial_channel.h"

namespace tolvane::cli {

// How opening a port for reading and writing went.
enum class PortOpen {
    NotTried,  // only the maker's ports are opened: opening sets the modem lines, which resets some boards
    Opened,
    Missing,     // no node, or no device behind it
    Denied,      // this user may not
    Busy,        // another program holds it
    NotADevice,  // the node is no character device (a file left where the node belongs)
    Failed,      // anything else; `openError` says what
};

// stat(2) of a device node. The permission bits are the POSIX values (0400 owner read ...).
struct NodeFacts {
    bool characterDevice = false;
    uint32_t permissions = 0;
    std::string owner;               // user name, or the number when it has none
    std::string group;               // group name, or the number
    bool userHasGroup = false;       // the group is among this process's groups
    bool userListedInGroup = false;  // the group database lists this user in it
};

struct DoctorPort {
    int comNumber = 0;
    std::string label;  // as the full port list shows it
    std::string node;   // the device node or "\\.\COM<n>"; empty: the number opens nothing
    bool maker = false;
    // Where ports are device nodes: the node's stat, or why there is none.
    std::optional<NodeFacts> nodeFacts;
    std::string nodeError;
    std::optional<bool> accessAllowed;  // access(2) for reading and writing
    PortOpen open = PortOpen::NotTried;
    std::string openError;  // the system's text when it did not open
    // udev's ID_MM_DEVICE_IGNORE on the tty: nothing when udev cannot say.
    std::optional<bool> modemManagerIgnores;
};

struct DoctorFacts {
    PortNaming naming = PortNaming::DeviceNodes;
    std::vector<DoctorPort> ports;  // every listed port, the maker's marked
    // Facts only Linux has; empty or nothing elsewhere.
    std::string user;                       // "name (uid 1000)"
    std::vector<std::string> groups;        // this process's groups
    std::vector<std::string> ruleLookedIn;  // where the udev rule was looked for
    std::string ruleFound;                  // the rule file udev uses, empty: none
    bool ruleMasked = false;                // ... and it is a link to /dev/null
    std::optional<bool> modemManagerRunning;
};

inline constexpr char DOCTOR_RULE_NAME[] = "70-tolvane.rules";

struct DoctorReport {
    std::string text;
    int exitCode = 1;                 // 0 when a maker port opens for reading and writing
    std::string readyPort;            // the label of the port that opens; empty: none
    std::vector<std::string> advice;  // what to do that belongs to no one port
};

// What an open of the port through SerialPort said, as the doctor reports it: the kind of its
// failure, and the system's reason without the port's name in front. Nothing failed: Opened.
void NoteOpen(DoctorPort& port, const OpenError& error);

// Every port of the full list, marked as the maker's when the filtered list holds its number.
std::vector<DoctorPort> DoctorPortsOf(const PortListing& all, const PortListing& maker);

DoctorReport BuildDoctorReport(const DoctorFacts& facts);

// What to do about one maker port, the lines the report gives under it; none for others.
std::vector<std::string> DoctorPortAdvice(const DoctorFacts& facts, const DoctorPort& port);

}  // namespace tolvane::cli
