// The "Firmware Update" dialog's behaviour: its start-up, its commands, the result of an
// update, port changes and the Filter box, and the handshake with the update worker.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "app/dialog_view.h"
#include "app/newest_release.h"
#include "app/port_notices.h"
#include "discovery/com_port_combo.h"
#include "discovery/device_change.h"
#include "discovery/sorted_list_model.h"
#include "update/clock.h"
#include "update/host_mailbox.h"

namespace tolvane {

inline constexpr uint32_t WM_UPDATE_DONE = 0x0401;                 // WM_USER + 1
inline constexpr char NO_FIRMWARE_TEXT[] = "No Firmware Seleted";  // what the bar says before a file is chosen
inline constexpr char FIRMWARE_DIALOG_TITLE[] = "Select firmware BIN file";
inline constexpr char FIRMWARE_FILTER[] = "Firmware (*.bin;*.BIN)|*.bin;*.BIN";
inline constexpr char WARNING_WINDOW_TITLE[] = "Warining";
// What Esc, the close box and Enter ask while an update runs.
inline constexpr char CLOSE_WHILE_UPDATING_TEXT[] =
    "An update is running. Stop it and close? The device keeps only the part of the image it has received.";
inline constexpr char CLOSE_WHILE_UPDATING_CAPTION[] = "Update Running";

// The caption: the executable's file name without folder and extension.
std::string CaptionFromModulePath(const std::string& path);

// Beside "Upgrade Successful", what the result says of a package that carried no signature.
inline constexpr std::string_view UNSIGNED_PACKAGE_NOTE = "The package was not signed.";

class CTolvaneDlg {
public:
    CTolvaneDlg(DialogView& view, SerialChannel& port, PortSource& ports, Clock& workerClock);
    ~CTolvaneDlg();
    CTolvaneDlg(const CTolvaneDlg&) = delete;
    CTolvaneDlg& operator=(const CTolvaneDlg&) = delete;

    // The signature rule of every update; set before OnInitDialog starts the worker.
    void SetSignaturePolicy(SignaturePolicy policy) { m_host.SetSignaturePolicy(std::move(policy)); }

    // Where the newest release comes from (the dialog's --catalogue, the administrator's
    // policy); with one, Browse offers it beside a file (app/newest_release.h).
    void SetNewestReleaseSettings(NewestReleaseSettings settings) { m_newestSettings = std::move(settings); }

    bool OnInitDialog();
    // The user chose an entry of the port list.
    void OnUserSelectsPort(int position);
    void OnCbnSelchangePort();
    void OnBnClickedBrowse();
    void OnBnClickedUpdate();
    bool IsFirmwareReadable();
    int64_t OnUpdateDone(uint64_t wParam, int64_t lParam);
    bool OnDeviceChange(const DeviceChangeNotice& notice);
    // Notices that arrived together: at most one rebuild for all of them (app/port_notices.h).
    void OnDeviceChanges(std::span<const DeviceChangeNotice> notices);
    void OnBnClickedFilter();
    // Esc, the close box or Enter: true when the dialog may end now. Idle it may; while an
    // update runs the user is asked first, since closing leaves the device half written.
    bool OnCloseRequested();
    // The shutdown handshake: tells the worker to end and waits until it has.
    void OnDestroy();
    // Applies the worker's queued progress positions and results, in order.
    void PumpWorkerEvents();

    SortedListModel& PortList() { return m_portList; }
    CComPortCombo& PortCombo() { return m_portCombo; }
    WorkerShared& Shared() { return m_host.Shared(); }
    bool WorkerRunning() const { return m_worker.joinable(); }

private:
    void RefreshPortList(int keepPort);
    // The result's text, with why the run failed where the worker knows it, and what a person
    // should know of the package's signature.
    std::string ResultMessage(int32_t code);
    void PublishSelection();
    void SetFirmwareText(const std::string& text);
    // Update pressed with the file the progress bar names (a chosen file, or the newest
    // release once it is in the package cache).
    void StartFileUpdate();
    bool FirmwareChosen() { return m_newestChosen || IsFirmwareReadable(); }
    void ChooseNewestRelease();
    void StartNewestRelease();
    void OnNewestReleaseEvent(NewestReleaseJob::Event event);
    // The result's text for a run of the newest release: it names the release.
    std::string NewestReleaseResult(int32_t code, std::string text);

    DialogView& m_view;
    SerialChannel& m_serialPort;
    Clock& m_workerClock;
    SortedListModel m_portList;
    CComPortCombo m_portCombo;
    HostMailbox m_host;
    // The signature verdict and the worker's account that came with the result being shown;
    // set only while it is shown.
    std::optional<SignatureVerdict> m_resultSignature;
    std::optional<RunOutcome> m_resultOutcome;
    // The package read when Update was last pressed: what that run sends and its result speaks of.
    std::shared_ptr<const FirmwarePackage> m_package;
    std::thread m_worker;
    bool m_destroyed = false;
    bool m_askingToClose = false;  // the close question is on the screen
    NewestReleaseSettings m_newestSettings;
    bool m_newestChosen = false;
    // The release being updated to while its run lasts.
    std::optional<ResolvedRelease> m_newestRun;
    NewestReleaseJob m_newestJob{[this] { m_view.WakeForWorkerEvents(); }};
};

}  // namespace tolvane
