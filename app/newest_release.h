// The dialog's "Newest release from the catalogue": instead of a file, the newest release for
// the device on the chosen port. On Update a thread of its own (never the window's) refreshes
// and checks the catalogue, asks the device its variant (identify only), chooses the release
// for it and fetches it into this user's package cache. The cached file is then handed to the
// update exactly as a chosen file is. A refusal touches no device beyond that identify request
// (none at all when the catalogue itself is refused).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <thread>

#include "serial/serial_channel.h"
#include "update/catalogue/catalogue_policy.h"
#include "update/catalogue/catalogue_session.h"
#include "update/clock.h"

namespace tolvane {

// Browse's menu when a catalogue is configured.
inline constexpr char BROWSE_FILE_ITEM[] = "Choose a file...";
inline constexpr char BROWSE_NEWEST_ITEM[] = "Newest release from the catalogue";
inline constexpr char NEWEST_REFUSED_CAPTION[] = "Newest release refused";

struct NewestReleaseSettings {
    catalogue::CatalogueRequest request;  // --catalogue (the dialog's command line)
    catalogue::CataloguePolicy policy;    // the administrator's
    // Whether Browse offers the newest release at all.
    bool Configured() const { return !request.location.empty() || !policy.location.empty(); }
    std::string Location() const { return !request.location.empty() ? request.location : policy.location; }
};

// The dialog's --catalogue (empty: none given) under the machine's policy; `warning` gets a
// policy line that was not understood.
NewestReleaseSettings NewestReleaseSettingsFor(const std::string& catalogue, std::string& warning);

// What the progress bar says while the newest release is chosen.
std::string NewestReleaseText(const NewestReleaseSettings& settings);

struct ResolvedRelease {
    std::string packagePath;  // in the package cache
    std::string sha256;       // of the package, as the catalogue lists it
    uint64_t length = 0;      // likewise
    std::string version;
    std::string channel;
    uint64_t catalogueVersion = 0;
    uint8_t variant = 0;
    std::string stateFolder;
    catalogue::CatalogueState state;
};

// "Release 2.5.0 (stable, catalogue version 3)": the result's words for it.
std::string DescribeRelease(const ResolvedRelease& release);

// After the device was updated: the release is the newest installed from the catalogue for its
// variant on this computer. The reason when it cannot be kept.
std::optional<std::string> RecordNewestInstalled(const ResolvedRelease& release);

// One resolution at a time, on its own thread. The owner takes its events on the window's
// thread after `wake` (called on the job's thread) and joins it before the port goes away.
class NewestReleaseJob {
public:
    struct Event {
        enum Kind { Progress, Done } kind = Progress;
        int position = 0;  // 0..100 of the download
        std::optional<ResolvedRelease> release;
        std::string refusal;  // with Done and no release
    };

    explicit NewestReleaseJob(std::function<void()> wake) : m_wake(std::move(wake)) {}
    ~NewestReleaseJob() { Join(); }
    NewestReleaseJob(const NewestReleaseJob&) = delete;
    NewestReleaseJob& operator=(const NewestReleaseJob&) = delete;

    // `port` is not used by anyone else until Done (the update worker is idle).
    void Start(const NewestReleaseSettings& settings, SerialChannel& port, int portNumber, std::string portName,
               Clock& clock);
    std::optional<Event> TakeEvent();
    void Join();

private:
    void Post(Event event);

    std::function<void()> m_wake;
    std::thread m_thread;
    std::mutex m_lock;  // guards the two below
    std::optional<Event> m_done;
    int m_position = -1;  // the newest progress not yet taken
};

// The resolution itself, on the calling thread; `now` in seconds since 1970 UTC.
// `portName` is what the port list shows, for messages.
std::optional<ResolvedRelease> ResolveNewestRelease(const NewestReleaseSettings& settings, SerialChannel& port,
                                                    int portNumber, const std::string& portName, Clock& clock,
                                                    int64_t now, const catalogue::FetchProgress& progress,
                                                    std::string& refusal);

}  // namespace tolvane
