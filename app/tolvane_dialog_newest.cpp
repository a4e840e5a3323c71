// The dialog's newest release from the catalogue (app/newest_release.h): chosen from Browse's
// menu, resolved on Update on a thread of its own, then updated as a chosen file is.
#include "app/tolvane_dialog.h"

#include "serial/com_number.h"

namespace tolvane {

void CTolvaneDlg::ChooseNewestRelease() {
    m_newestChosen = true;
    SetFirmwareText(NewestReleaseText(m_newestSettings));
    m_view.InvalidateControl(IDC_PROGRESS);
    m_view.EnableControl(IDC_UPDATE, m_portList.GetCurSel() > 0);
}

void CTolvaneDlg::StartNewestRelease() {
    const int selected = m_portList.GetCurSel();
    if (selected <= 0) return;
    // Nothing is pressed again until the release is known or refused.
    m_view.EnableControl(IDC_PORT, false);
    m_view.EnableControl(IDC_FILTER, false);
    m_view.EnableControl(IDC_BROWSE, false);
    m_view.EnableControl(IDC_UPDATE, false);
    m_view.SetControlText(IDC_PROGRESS, "Newest release: checking the catalogue and the device...");
    m_view.SetProgressPos(0);
    m_newestJob.Start(m_newestSettings, m_serialPort, ComNumberOf(m_portList.GetItemData(selected)),
                      m_portList.Text(selected), m_workerClock);
}

void CTolvaneDlg::OnNewestReleaseEvent(NewestReleaseJob::Event event) {
    if (event.kind == NewestReleaseJob::Event::Progress) {
        m_view.SetProgressPos(event.position);
        return;
    }
    m_newestJob.Join();
    m_view.SetProgressPos(0);
    m_view.EnableControl(IDC_UPDATE, true);
    if (!event.release) {
        SetFirmwareText(NewestReleaseText(m_newestSettings));
        m_view.EnableControl(IDC_PORT, true);
        m_view.EnableControl(IDC_FILTER, true);
        m_view.EnableControl(IDC_BROWSE, true);
        m_view.ShowMessageBox("The newest release was not installed; the device was not changed.\n\n" + event.refusal,
                              NEWEST_REFUSED_CAPTION, MessageIcon::Error);
        return;
    }
    // From here on the cached package is a chosen file: the same checks, the same run.
    m_newestRun = std::move(event.release);
    SetFirmwareText(m_newestRun->packagePath);
    m_view.EnableControl(IDC_BROWSE, true);
    StartFileUpdate();
}

std::string CTolvaneDlg::NewestReleaseResult(int32_t code, std::string text) {
    const ResolvedRelease release = std::move(*m_newestRun);
    m_newestRun.reset();
    SetFirmwareText(NewestReleaseText(m_newestSettings));
    if (code != UPDATE_SUCCESS) return text + "\n\n" + DescribeRelease(release) + " was not installed.";
    text += "\n\n" + DescribeRelease(release);
    if (const auto error = RecordNewestInstalled(release)) {
        text += "\n\nThis computer could not record it as installed: " + *error;
    }
    return text;
}

}  // namespace tolvane
