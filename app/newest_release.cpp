#include "app/newest_release.h"

#include <ctime>

#include "update/catalogue/release_choice.h"
#include "update/device_identity.h"

namespace tolvane {

using namespace tolvane::catalogue;

NewestReleaseSettings NewestReleaseSettingsFor(const std::string& catalogue, std::string& warning) {
    NewestReleaseSettings settings;
    settings.request.location = catalogue;
    settings.policy = SystemCataloguePolicy();
    warning = settings.policy.warning;
    return settings;
}

std::string NewestReleaseText(const NewestReleaseSettings& settings) {
    return "Newest release (catalogue " + settings.Location() + ")";
}

std::string DescribeRelease(const ResolvedRelease& release) {
    return "Release " + release.version + " (" + release.channel + ", catalogue version " +
           std::to_string(release.catalogueVersion) + ")";
}

std::optional<std::string> RecordNewestInstalled(const ResolvedRelease& release) {
    std::string error;
    if (RecordInstalledRelease(release.stateFolder, release.state, {release.variant}, release.version, error)) {
        return std::nullopt;
    }
    return error;
}

std::optional<ResolvedRelease> ResolveNewestRelease(const NewestReleaseSettings& settings, SerialChannel& port,
                                                    int portNumber, const std::string& portName, Clock& clock,
                                                    int64_t now, const FetchProgress& progress, std::string& refusal) {
    // The catalogue first: one that is refused touches no device at all.
    CatalogueSession session;
    if (const auto failure = OpenCatalogueSession(settings.request, settings.policy, now, session)) {
        refusal = failure->message;
        return std::nullopt;
    }
    // A port a stopped run left open is closed; the worker opens it again for the update.
    if (port.IsOpen()) port.Close();
    if (!port.Open(portNumber)) {
        refusal = "cannot open " + portName + " to ask the device which variant it is";
        return std::nullopt;
    }
    const auto variant = IdentifyDevice(port, clock);
    port.Close();
    if (!variant) {
        refusal = "the device on " + portName + " did not say which variant it is, so no release can be chosen for it";
        return std::nullopt;
    }
    std::string why;
    const auto fetched = FetchReleaseFor(session, *variant, progress, why);
    if (!fetched) {
        refusal = portName + ": " + why;
        return std::nullopt;
    }
    ResolvedRelease release;
    release.packagePath = fetched->cached.packagePath;
    release.sha256 = fetched->release->package.sha256;
    release.length = fetched->release->package.length;
    release.version = fetched->release->version;
    release.channel = fetched->release->channel;
    release.catalogueVersion = session.trusted->catalogue.version;
    release.variant = *variant;
    release.stateFolder = session.stateFolder;
    release.state = session.state;
    return release;
}

void NewestReleaseJob::Start(const NewestReleaseSettings& settings, SerialChannel& port, int portNumber,
                             std::string portName, Clock& clock) {
    Join();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done.reset();
        m_position = -1;
    }
    m_thread = std::thread([this, settings, &port, portNumber, portName = std::move(portName), &clock] {
        const auto progress = [this](uint64_t received, uint64_t expected) {
            if (expected == 0) return;
            const int position = static_cast<int>(received >= expected ? 100 : received * 100 / expected);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_position = position;
            }
            if (m_wake) m_wake();
        };
        Event done;
        done.kind = Event::Done;
        done.release = ResolveNewestRelease(settings, port, portNumber, portName, clock,
                                            static_cast<int64_t>(std::time(nullptr)), progress, done.refusal);
        Post(std::move(done));
    });
}

void NewestReleaseJob::Post(Event event) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = std::move(event);
    }
    if (m_wake) m_wake();
}

std::optional<NewestReleaseJob::Event> NewestReleaseJob::TakeEvent() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_position >= 0) {
        Event event;
        event.position = m_position;
        m_position = -1;
        return event;
    }
    if (!m_done) return std::nullopt;
    Event event = std::move(*m_done);
    m_done.reset();
    return event;
}

void NewestReleaseJob::Join() {
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace tolvane
