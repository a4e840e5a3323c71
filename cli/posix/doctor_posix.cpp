// tolvane-flash doctor on Linux: the device nodes' stat, access(2) and a real open, the
// user's groups, ModemManager in /proc, the udev rule's file and udev's ID_MM_DEVICE_IGNORE.
#include "cli/posix/doctor_posix.h"

#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/flash_platform.h"
#include "serial/serial_port.h"

namespace tolvane::cli {

namespace {

constexpr char kModemManagerIgnore[] = "ID_MM_DEVICE_IGNORE";

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? std::string(entry->gr_name) : std::to_string(gid);
}

std::vector<gid_t> ProcessGroups() {
    std::vector<gid_t> groups{getegid()};
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<size_t>(count));
        const int got = getgroups(count, more.data());
        if (got > 0)
            more.resize(static_cast<size_t>(got));
        else
            more.clear();
        for (const gid_t gid : more) {
            if (std::find(groups.begin(), groups.end(), gid) == groups.end()) groups.push_back(gid);
        }
    }
    return groups;
}

// The group database lists the user in the group, or the group is the user's own: what
// the next login will have, whatever this one has.
bool ListedInGroup(gid_t gid) {
    const passwd* user = getpwuid(geteuid());
    if (user == nullptr) return false;
    if (user->pw_gid == gid) return true;
    const std::string name = user->pw_name;
    const group* entry = getgrgid(gid);
    if (entry == nullptr) return false;
    for (char* const* member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (name == *member) return true;
    }
    return false;
}

PortOpen OpenOutcomeOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return PortOpen::Missing;
    case EACCES:
    case EPERM: return PortOpen::Denied;
    case EBUSY: return PortOpen::Busy;
    default: return PortOpen::Failed;
    }
}

void ExamineNode(DoctorPort& port, const std::vector<gid_t>& groups) {
    if (port.node.empty()) {
        if (port.maker) port.open = PortOpen::Missing;
        return;
    }
    const char* node = port.node.c_str();
    struct stat status {};
    if (stat(node, &status) != 0) {
        const int error = errno;
        port.nodeError = std::strerror(error);
        if (port.maker) {
            port.open = OpenOutcomeOf(error);
            port.openError = port.nodeError;
        }
        return;
    }
    NodeFacts facts;
    facts.characterDevice = S_ISCHR(status.st_mode);
    facts.permissions = static_cast<uint32_t>(status.st_mode) & 07777u;
    facts.owner = UserName(status.st_uid);
    facts.group = GroupName(status.st_gid);
    facts.userHasGroup = std::find(groups.begin(), groups.end(), status.st_gid) != groups.end();
    facts.userListedInGroup = ListedInGroup(status.st_gid);
    port.nodeFacts = facts;
    port.accessAllowed = access(node, R_OK | W_OK) == 0;
    if (!port.maker) return;
    if (!facts.characterDevice) {
        port.open = PortOpen::NotADevice;
        port.openError = "not a character device";
        return;
    }
    // Opened as an update opens it (exclusively, with the line settings), so what the doctor
    // finds is what the update would meet. Opening sets the modem lines as any terminal
    // program would.
    SerialPort serial;
    const bool opened = serial.OpenPath(port.node);
    serial.Close();
    NoteOpen(port, opened ? OpenError{} : serial.OpenFailure());
}

// A tty's name as udev takes it: the node's last part, and only a plain name.
std::optional<std::string> TtyName(const std::string& node) {
    const std::string name = std::filesystem::path(node).filename().string();
    if (name.empty() || name.size() > 64 || name[0] == '.') return std::nullopt;
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
    return plain ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<bool> ModemManagerIgnores(const PosixDoctorPlaces& places, const std::string& node) {
    if (!places.udevProperty) return std::nullopt;
    const auto name = TtyName(node);
    if (!name) return std::nullopt;
    const auto value = places.udevProperty(*name, kModemManagerIgnore);
    if (!value) return std::nullopt;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lower == "1" || lower == "true";
}

std::optional<std::string> UdevTtyProperty(const std::string& ttyName, const std::string& property) {
    udev* context = udev_new();
    if (context == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (udev_device* device = udev_device_new_from_subsystem_sysname(context, "tty", ttyName.c_str())) {
        // Without udev's database (no udevd, a container) the tty carries no properties at all,
        // which says nothing about the rule.
        if (udev_device_get_is_initialized(device) > 0) {
            const char* text = udev_device_get_property_value(device, property.c_str());
            value = text != nullptr ? std::string(text) : std::string();
        }
        udev_device_unref(device);
    }
    udev_unref(context);
    return value;
}

bool ModemManagerRunning(const std::string& procRoot) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(procRoot, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream comm(it->path() / "comm");
        char name[32] = {};
        comm.read(name, sizeof name - 1);
        std::string text(name, static_cast<size_t>(comm.gcount()));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text == "ModemManager") return true;
    }
    return false;
}

void FindRule(DoctorFacts& facts, const std::vector<std::string>& ruleFiles) {
    for (const std::string& file : ruleFiles) {
        const std::filesystem::path path(file);
        facts.ruleLookedIn.push_back(path.parent_path().string());
        if (!facts.ruleFound.empty()) continue;
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) continue;
        facts.ruleFound = file;
        // udev takes a link to /dev/null as the rule switched off.
        const auto target = std::filesystem::canonical(path, error);
        facts.ruleMasked = !error && target == "/dev/null";
    }
}

}  // namespace

PosixDoctorPlaces SystemDoctorPlaces(const std::string& sysfsRoot) {
    PosixDoctorPlaces places;
    places.ruleFiles = {std::string("/etc/udev/rules.d/") + DOCTOR_RULE_NAME,
                        std::string("/usr/lib/udev/rules.d/") + DOCTOR_RULE_NAME,
                        std::string("/lib/udev/rules.d/") + DOCTOR_RULE_NAME};
    // udev's database describes the real /sys; a tree elsewhere has names it may not know.
    std::string root = std::filesystem::path(sysfsRoot).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/sys") places.udevProperty = UdevTtyProperty;
    return places;
}

DoctorFacts GatherPosixDoctorFacts(PortSource& ports, const PosixDoctorPlaces& places) {
    DoctorFacts facts;
    facts.ports = DoctorPortsOf(BuildPortListing(ports, false, PortNaming::DeviceNodes),
                                BuildPortListing(ports, true, PortNaming::DeviceNodes));
    const uid_t uid = geteuid();
    facts.user = UserName(uid) + " (uid " + std::to_string(uid) + ")";
    const std::vector<gid_t> groups = ProcessGroups();
    for (const gid_t gid : groups) facts.groups.push_back(GroupName(gid));
    FindRule(facts, places.ruleFiles);
    facts.modemManagerRunning = ModemManagerRunning(places.procRoot);
    for (DoctorPort& port : facts.ports) {
        ExamineNode(port, groups);
        if (port.maker) port.modemManagerIgnores = ModemManagerIgnores(places, port.node);
    }
    return facts;
}

DoctorFacts GatherDoctorFacts(const FlashArguments& arguments, PortSource& ports) {
    return GatherPosixDoctorFacts(ports, SystemDoctorPlaces(arguments.sysfsRoot));
}

}  // namespace tolvane::cli
