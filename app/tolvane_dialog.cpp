#include "app/tolvane_dialog.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "update/firmware_package.h"
#include "update/package_file.h"
#include "update/run_explanation.h"
#include "update/update_result.h"
#include "update/update_worker.h"

namespace tolvane {

namespace {
constexpr int kProgressLow = 0;
constexpr int kProgressHigh = 100;
}  // namespace

std::string CaptionFromModulePath(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

CTolvaneDlg::CTolvaneDlg(DialogView& view, SerialChannel& port, PortSource& ports, Clock& workerClock)
    : m_view(view),
      m_serialPort(port),
      m_workerClock(workerClock),
      m_portCombo(m_portList, ports, [this] { m_view.PostPortSelectionNotice(); }),
      m_host(port) {
    m_host.SetWakeCallback([this] { m_view.WakeForWorkerEvents(); });
}

CTolvaneDlg::~CTolvaneDlg() {
    if (!m_destroyed) OnDestroy();
    m_serialPort.Close();
}

bool CTolvaneDlg::OnInitDialog() {
    m_view.SetIcons();
    m_view.SetCaption(CaptionFromModulePath(m_view.ModuleFileName()));
    RefreshPortList(-1);
    m_view.EnableControl(IDC_BROWSE, false);
    m_view.EnableControl(IDC_UPDATE, false);
    m_view.SetCheck(IDC_FILTER, CHECK_STATE_CHECKED);
    SetFirmwareText(NO_FIRMWARE_TEXT);
    WorkerShared& shared = m_host.Shared();
    shared.m_stopWorker.store(0);
    shared.m_updateRequested.Clear();
    shared.m_workerExited.store(0);
    shared.m_deviceVariant.store(VARIANT_ANY);
    m_view.SetProgressRange(kProgressLow, kProgressHigh);
    try {
        m_worker = std::thread([this] { UpdateWorkerThread(m_host, m_workerClock); });
    } catch (const std::system_error&) {
        // Without a worker no update can run; closing must not wait for one.
        shared.m_workerExited.store(1);
        m_view.ShowMessageBox(std::string(ResultText(UPDATE_ERR_MEMORY)), std::string(ResultCaption(UPDATE_ERR_MEMORY)),
                              MessageIcon::Error);
    }
    return true;
}

void CTolvaneDlg::RefreshPortList(int keepPort) {
    m_portCombo.Refresh(keepPort);
    m_view.PortListChanged();
    PublishSelection();
}

void CTolvaneDlg::PublishSelection() {
    const int selected = m_portList.GetCurSel();
    m_host.PublishSelection(selected >= 0 ? std::optional<uint32_t>(m_portList.GetItemData(selected)) : std::nullopt);
}

void CTolvaneDlg::SetFirmwareText(const std::string& text) { m_view.SetControlText(IDC_PROGRESS, text); }

void CTolvaneDlg::OnUserSelectsPort(int position) {
    m_portList.SetCurSel(position);
    m_view.PortListChanged();
    OnCbnSelchangePort();
}

void CTolvaneDlg::OnCbnSelchangePort() {
    PublishSelection();
    const int index = m_portList.GetCurSel();
    m_view.EnableControl(IDC_BROWSE, index != 0);
    m_view.EnableControl(IDC_UPDATE, index != 0 && FirmwareChosen());
}

void CTolvaneDlg::OnBnClickedBrowse() {
    if (m_newestSettings.policy.requireCatalogue) {
        // Only releases of a valid catalogue may be flashed: there is no file to choose.
        ChooseNewestRelease();
        return;
    }
    if (m_newestSettings.Configured()) {
        const auto item = m_view.ChooseMenuItem(IDC_BROWSE, {BROWSE_FILE_ITEM, BROWSE_NEWEST_ITEM});
        if (!item) return;
        if (*item == 1) {
            ChooseNewestRelease();
            return;
        }
    }
    const auto path = m_view.ChooseFile(FIRMWARE_DIALOG_TITLE, FIRMWARE_FILTER, "*.bin");
    if (!path) return;
    m_newestChosen = false;
    SetFirmwareText(*path);
    m_view.InvalidateControl(IDC_PROGRESS);
    m_view.EnableControl(IDC_UPDATE, true);
}

void CTolvaneDlg::OnBnClickedUpdate() {
    UpdateRequest& request = m_host.Shared().m_updateRequested;
    if (!request.IsPending()) {
        if (m_newestChosen) {
            StartNewestRelease();
            return;
        }
        StartFileUpdate();
    } else {
        request.Withdraw([this] { m_view.SetControlText(IDC_UPDATE, "Update"); });
        m_view.EnableControl(IDC_PORT, true);
        m_view.EnableControl(IDC_FILTER, true);
        m_view.EnableControl(IDC_BROWSE, true);
    }
}

void CTolvaneDlg::StartFileUpdate() {
    if (!IsFirmwareReadable()) {
        m_view.ShowMessageBox("No Firmware Selected", "ERROR", MessageIcon::Error);
        return;
    }
    // The package is read now, once: the run sends these bytes, judged as they were read.
    // A file changed after this press is not seen by this run.
    const std::string path = m_view.GetControlText(IDC_PROGRESS);
    FirmwarePackageRead read = ReadFirmwarePackage(path, m_host.Policy());
    if (!read.package) {
        m_view.ShowMessageBox(std::string(ResultText(read.code)) + "\n\n" + path + ": " + read.reason + ".",
                              std::string(ResultCaption(read.code)), MessageIcon::Error);
        return;
    }
    // A release from the catalogue was checked as it was downloaded; the bytes read here are
    // the ones sent, so they are held to the listing too.
    if (m_newestRun && (read.package->Sha256() != m_newestRun->sha256 || read.package->Size() != m_newestRun->length)) {
        const ResolvedRelease release = std::move(*m_newestRun);
        m_newestRun.reset();
        SetFirmwareText(NewestReleaseText(m_newestSettings));
        m_view.ShowMessageBox("The newest release was not installed; the device was not changed.\n\n" + path +
                                  " is no longer the file the catalogue lists for " + DescribeRelease(release) +
                                  " (its SHA-256 or length differs): it changed after it was downloaded",
                              NEWEST_REFUSED_CAPTION, MessageIcon::Error);
        return;
    }
    m_package = std::make_shared<const FirmwarePackage>(std::move(*read.package));
    m_host.Shared().m_updateRequested.Request(m_package, [this] { m_view.SetControlText(IDC_UPDATE, "Stop"); });
    m_view.EnableControl(IDC_PORT, false);
    m_view.EnableControl(IDC_FILTER, false);
    m_view.EnableControl(IDC_BROWSE, false);
}

bool CTolvaneDlg::IsFirmwareReadable() {
    // Opened without blocking and only as a regular file: a FIFO named in the bar cannot hold
    // the window.
    return !PackageFileUnusable(m_view.GetControlText(IDC_PROGRESS));
}

int64_t CTolvaneDlg::OnUpdateDone(uint64_t /*wParam*/, int64_t lParam) {
    const auto code = static_cast<int32_t>(lParam);  // the low 32 bits
    m_host.Shared().m_updateRequested.Clear();
    m_view.EnableControl(IDC_PORT, true);
    m_view.EnableControl(IDC_FILTER, true);
    m_view.SetControlText(IDC_UPDATE, "Update");
    m_view.EnableControl(IDC_BROWSE, true);
    m_view.SetProgressPos(0);
    std::string text = ResultMessage(code);
    if (m_newestRun) text = NewestReleaseResult(code, std::move(text));
    m_view.EndWindowTitled(WARNING_WINDOW_TITLE, DIALOG_RESULT_NO);
    // The run the close question asks about has ended: the question no longer stands.
    if (m_askingToClose) m_view.EndWindowTitled(CLOSE_WHILE_UPDATING_CAPTION, DIALOG_RESULT_NO);
    m_view.ShowMessageBox(text, std::string(ResultCaption(code)),
                          code == UPDATE_SUCCESS ? MessageIcon::Information : MessageIcon::Error);
    return 0;
}

std::string CTolvaneDlg::ResultMessage(int32_t code) {
    std::string text(ResultText(code));
    const auto& verdict = m_resultSignature;
    if (m_resultOutcome && m_resultOutcome->code == code && code != UPDATE_SUCCESS) {
        RunFacts facts;
        facts.outcome = *m_resultOutcome;
        facts.progress = m_host.LatestProgress();
        facts.signature = verdict;
        // The package of the press, as it was read: the file is not read again.
        if (m_package) facts.package = PackageFactsOf(*m_package, facts.outcome.deviceVariant);
        return ResultWithCause(text, ExplainRun(facts));
    }
    if (!verdict || code != UPDATE_SUCCESS) return text;
    if (verdict->state == SignatureState::Signed)
        return text + "\n\nThe package was " + DescribeSignature(*verdict) + ".";
    return text + "\n\n" + std::string(UNSIGNED_PACKAGE_NOTE);
}

bool CTolvaneDlg::OnDeviceChange(const DeviceChangeNotice& notice) {
    OnDeviceChanges(std::span<const DeviceChangeNotice>(&notice, 1));
    return true;
}

void CTolvaneDlg::OnDeviceChanges(std::span<const DeviceChangeNotice> notices) {
    // The worker may open, close or record another port while this runs: read its number once
    // and judge every notice from that same reading, so the path compared and the port kept agree.
    const PortInUse inUse{m_serialPort.IsOpen(), m_host.Shared().m_portNumber.load()};
    if (const std::optional<int> keep = RebuildForBatch(notices, inUse)) RefreshPortList(*keep);
}

void CTolvaneDlg::OnBnClickedFilter() {
    const int on = m_view.GetCheck(IDC_FILTER) > 0 ? 1 : 0;
    if (on == m_portCombo.m_filterMaker) return;
    m_portCombo.m_filterMaker = on;
    RefreshPortList(-1);
}

bool CTolvaneDlg::OnCloseRequested() {
    if (m_destroyed) return true;
    if (m_askingToClose) return false;  // a second close while the question is open
    if (!m_host.Shared().m_updateRequested.IsPending()) return true;
    m_askingToClose = true;
    const bool yes = m_view.AskYesNo(CLOSE_WHILE_UPDATING_TEXT, CLOSE_WHILE_UPDATING_CAPTION);
    m_askingToClose = false;
    return yes;
}

void CTolvaneDlg::OnDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    WorkerShared& shared = m_host.Shared();
    const int32_t exited = shared.m_workerExited.load();
    shared.m_stopWorker.store(1);
    if (exited == 0 && m_worker.joinable()) {
        // The worker never waits for this thread, so it always finishes its pass.
        while (shared.m_workerExited.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_worker.joinable()) m_worker.join();
    m_newestJob.Join();
}

void CTolvaneDlg::PumpWorkerEvents() {
    while (!m_destroyed) {
        if (auto newest = m_newestJob.TakeEvent()) {
            OnNewestReleaseEvent(std::move(*newest));
            continue;
        }
        const auto event = m_host.TryTakeEvent();
        if (!event) break;
        if (event->kind == HostEvent::Progress) {
            m_view.SetProgressPos(event->progress.position);
        } else {
            m_resultSignature = event->signature;
            m_resultOutcome = event->outcome;
            OnUpdateDone(0, event->outcome.code);
            m_resultSignature.reset();
            m_resultOutcome.reset();
        }
    }
}

}  // namespace tolvane
