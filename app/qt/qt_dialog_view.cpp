#include "app/qt/qt_dialog_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/qt/app_icon.h"
#include "controls/qt/text_progress_bar.h"
#include "discovery/linux/udev_monitor.h"

namespace tolvane {

namespace {

// The names tests and accessibility tools find the controls by.
const char* ObjectNameOf(DialogControl id) {
    switch (id) {
    case IDC_PORT: return "port";
    case IDC_BROWSE: return "browse";
    case IDC_PROGRESS: return "progress";
    case IDC_UPDATE: return "update";
    case IDC_FILTER: return "filter";
    case IDC_PORT_LABEL: return "portLabel";
    case IDC_FIRMWARE_LABEL: return "firmwareLabel";
    }
    return "";
}
constexpr char kAverageWidthSample[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// a * b / c rounded to the nearest integer, halves away from zero; c > 0.
int MulDivRounded(int a, int b, int c) {
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t magnitude = ((product < 0 ? -product : product) * 2 + c) / (2 * int64_t{c});
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

int DuX(const DialogBaseUnits& units, int du) { return MulDivRounded(du, units.avgCharWidth, 4); }
int DuY(const DialogBaseUnits& units, int du) { return MulDivRounded(du, units.charHeight, 8); }

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The label of a filter entry without the parenthesised pattern list at its end.
std::string BareLabel(const std::string& label) {
    std::string bare = label;
    if (!bare.empty() && bare.back() == ')') {
        const size_t open = bare.rfind('(');
        if (open != std::string::npos) bare.erase(open);
    }
    while (!bare.empty() && bare.back() == ' ') bare.pop_back();
    return bare;
}

}  // namespace

QFont DialogFont() {
    QFont font(QFontDatabase::families().contains(QStringLiteral("Arial")) ? QStringLiteral("Arial")
                                                                           : QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(DIALOG_FRAME.fontPoints);
    font.setWeight(static_cast<QFont::Weight>(DIALOG_FRAME.fontWeight));
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    DialogBaseUnits units;
    // Rounded, as the width / 26, plus one, halved.
    units.avgCharWidth = (metrics.horizontalAdvance(QString::fromLatin1(kAverageWidthSample)) + 26) / 52;
    units.charHeight = metrics.height();
    return units;
}

QRect DialogUnitsToPixels(const DialogBaseUnits& units, int x, int y, int width, int height) {
    return QRect(DuX(units, x), DuY(units, y), DuX(units, width), DuY(units, height));
}

std::string QtNameFilters(const std::string& filter) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= filter.size()) {
        const size_t bar = filter.find('|', begin);
        const size_t end = bar == std::string::npos ? filter.size() : bar;
        parts.push_back(filter.substr(begin, end - begin));
        if (bar == std::string::npos) break;
        begin = bar + 1;
    }
    std::string result;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string patterns;
        size_t start = 0;
        const std::string& list = parts[i + 1];
        while (start <= list.size()) {
            const size_t semicolon = list.find(';', start);
            const size_t stop = semicolon == std::string::npos ? list.size() : semicolon;
            const std::string pattern = list.substr(start, stop - start);
            if (!pattern.empty()) patterns += (patterns.empty() ? "" : " ") + pattern;
            if (semicolon == std::string::npos) break;
            start = semicolon + 1;
        }
        if (patterns.empty()) continue;
        const std::string label = BareLabel(parts[i]);
        if (!result.empty()) result += ";;";
        result += (label.empty() ? "" : label + " ") + "(" + patterns + ")";
    }
    return result;
}

QtDialogView::QtDialogView(SerialChannel& port, PortSource& ports, Clock& workerClock, QWidget* parent)
    : QDialog(parent) {
    // A window of its own (not a transient dialog), so desktops give it its minimize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFont(DialogFont());
    m_units = BaseUnitsOf(font());
    CreateControls();
    setFixedSize(DuX(m_units, DIALOG_FRAME.width), DuY(m_units, DIALOG_FRAME.height));
    m_dlg = std::make_unique<CTolvaneDlg>(*this, port, ports, workerClock);
    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setSingleShot(true);
    connect(m_noticeTimer, &QTimer::timeout, this, [this] { RebuildForGatheredNotices(); });
}

QtDialogView::~QtDialogView() {
    EndLogic();
    m_dlg.reset();
}

void QtDialogView::CreateControls() {
    const DialogBaseUnits& u = m_units;
    // Created from the dialog's template in its order, which is the tab order: the focus
    // chain follows creation.
    for (const ControlLayout& layout : DIALOG_CONTROLS) {
        const QString text = QString::fromUtf8(layout.text.data(), static_cast<qsizetype>(layout.text.size()));
        QWidget* widget = nullptr;
        int height = layout.height;
        switch (layout.kind) {
        case ControlKind::DropDownList: {
            m_port = new QComboBox(this);
            m_port->setEditable(false);
            m_port->setInsertPolicy(QComboBox::NoInsert);
            // Closed it is one row; the dropped list keeps the template's full height: as many
            // rows of one character height as fit below the closed box.
            height = PORT_COMBO_CLOSED_HEIGHT_DU;
            m_port->setMaxVisibleItems(
                std::max(1, (DuY(u, layout.height) - DuY(u, height)) / std::max(1, u.charHeight)));
            widget = m_port;
            break;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, this);
            button->setAutoDefault(false);
            button->setDefault(false);
            (layout.id == IDC_BROWSE ? m_browse : m_update) = button;
            widget = button;
            break;
        }
        case ControlKind::ProgressBar:
            m_progress = new CTextProgressCtrl(this);
            widget = m_progress;
            break;
        case ControlKind::CheckBox:
            m_filter = new QCheckBox(text, this);
            widget = m_filter;
            break;
        case ControlKind::Label: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            widget = label;
            break;
        }
        }
        widget->setObjectName(QString::fromLatin1(ObjectNameOf(layout.id)));
        widget->setProperty("controlId", static_cast<int>(layout.id));
        if (!layout.accessibleName.empty()) {
            widget->setAccessibleName(
                QString::fromUtf8(layout.accessibleName.data(), static_cast<qsizetype>(layout.accessibleName.size())));
        }
        widget->setFocusPolicy(layout.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        widget->setGeometry(DialogUnitsToPixels(u, layout.x, layout.y, layout.width, height));
        m_controls[layout.id] = widget;
    }
    // Each label names the control beside it, for screen readers and for its mnemonic.
    static_cast<QLabel*>(Control(IDC_PORT_LABEL))->setBuddy(m_port);
    static_cast<QLabel*>(Control(IDC_FIRMWARE_LABEL))->setBuddy(m_progress);

    connect(m_port, &QComboBox::activated, this, [this](int index) {
        if (!m_ended) m_dlg->OnUserSelectsPort(index);
    });
    connect(m_browse, &QPushButton::clicked, this, [this] {
        if (!m_ended) m_dlg->OnBnClickedBrowse();
    });
    connect(m_update, &QPushButton::clicked, this, [this] {
        if (!m_ended) m_dlg->OnBnClickedUpdate();
    });
    connect(m_filter, &QCheckBox::clicked, this, [this] {
        if (!m_ended) m_dlg->OnBnClickedFilter();
    });
}

void QtDialogView::Start() { m_dlg->OnInitDialog(); }

void QtDialogView::WatchPorts(UdevPortMonitor& monitor) {
    if (!monitor.IsValid()) return;
    WatchPortEvents(monitor.Fd(), [&monitor] { return monitor.Receive(); });
}

void QtDialogView::WatchPortEvents(int fd, std::function<std::optional<DeviceChangeNotice>()> receive) {
    if (fd < 0 || m_portNotifier != nullptr) return;
    m_portNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_portNotifier, &QSocketNotifier::activated, this, [this, receive = std::move(receive)] {
        while (auto notice = receive()) {
            if (!m_ended && m_pendingNotices.Add(std::move(*notice))) m_noticeTimer->start(PORT_NOTICE_GATHER_MS);
        }
    });
}

void QtDialogView::RebuildForGatheredNotices() {
    // A hub's ports, a burst of plugging: one rebuild for all of it, not one a notice while
    // the window and everything queued for it wait.
    const std::vector<DeviceChangeNotice> batch = m_pendingNotices.Take();
    if (!m_ended) m_dlg->OnDeviceChanges(batch);
}

QWidget* QtDialogView::Control(int id) const {
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

void QtDialogView::EndLogic() {
    if (m_ended) return;
    m_ended = true;
    if (m_portNotifier != nullptr) m_portNotifier->setEnabled(false);
    m_noticeTimer->stop();
    if (!m_dlg) return;
    // A dialog that never started has no worker to wait for.
    if (!m_dlg->WorkerRunning()) m_dlg->Shared().m_workerExited.store(1);
    m_dlg->OnDestroy();
}

void QtDialogView::done(int result) {
    EndLogic();
    QDialog::done(result);
}

void QtDialogView::accept() {
    if (!m_ended && !m_dlg->OnCloseRequested()) return;
    QDialog::accept();
}

void QtDialogView::reject() {
    // The close button comes here too: QDialog's closeEvent rejects, and keeps the window
    // when it is still visible afterwards.
    if (!m_ended && !m_dlg->OnCloseRequested()) return;
    QDialog::reject();
}

void QtDialogView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button != nullptr && button->isEnabled()) {
            button->click();
        } else {
            accept();  // the dialog's OK
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

// --- DialogView

void QtDialogView::SetIcons() { setWindowIcon(TolvaneIcon()); }

void QtDialogView::SetCaption(const std::string& caption) { setWindowTitle(Text(caption)); }

void QtDialogView::EnableControl(int id, bool enabled) {
    if (QWidget* control = Control(id)) control->setEnabled(enabled);
}

void QtDialogView::SetCheck(int id, int state) {
    auto* box = qobject_cast<QCheckBox*>(Control(id));
    if (box == nullptr) return;
    box->setCheckState(state == CHECK_STATE_UNCHECKED ? Qt::Unchecked
                       : state == CHECK_STATE_CHECKED ? Qt::Checked
                                                      : Qt::PartiallyChecked);
}

int QtDialogView::GetCheck(int id) {
    auto* box = qobject_cast<QCheckBox*>(Control(id));
    if (box == nullptr) return CHECK_STATE_UNCHECKED;
    switch (box->checkState()) {
    case Qt::Unchecked: return CHECK_STATE_UNCHECKED;
    case Qt::Checked: return CHECK_STATE_CHECKED;
    default: return 2;  // indeterminate
    }
}

void QtDialogView::SetControlText(int id, const std::string& text) {
    if (id == IDC_PROGRESS) {
        m_progressText = text;
        // A path's bytes in the file-name encoding; any other text is plain UTF-8 there too.
        m_progress->SetText(QFile::decodeName(QByteArray::fromStdString(text)));
        return;
    }
    QWidget* control = Control(id);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(Text(text));
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(Text(text));
    }
}

std::string QtDialogView::GetControlText(int id) {
    if (id == IDC_PROGRESS) return m_progressText;
    QWidget* control = Control(id);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text().toStdString();
    if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentText().toStdString();
    return {};
}

void QtDialogView::SetProgressRange(int low, int high) { m_progress->SetRange(low, high); }

void QtDialogView::SetProgressPos(int position) { m_progress->SetPos(position); }

void QtDialogView::InvalidateControl(int id) {
    if (QWidget* control = Control(id)) control->update();
}

void QtDialogView::PortListChanged() {
    const SortedListModel& list = m_dlg->PortList();
    const QSignalBlocker blocker(m_port);
    bool same = m_port->count() == list.Count();
    for (int i = 0; same && i < list.Count(); ++i) same = m_port->itemText(i) == Text(list.Text(i));
    if (!same) {
        m_port->clear();
        for (int i = 0; i < list.Count(); ++i) m_port->addItem(Text(list.Text(i)));
    }
    m_port->setCurrentIndex(list.GetCurSel());
}

std::optional<std::string> QtDialogView::ChooseFile(const std::string& title, const std::string& filter,
                                                    const std::string& /*defaultExtension*/) {
    // An open dialog adds no extension to what the user picks; the filter already limits
    // the files shown to the firmware extension.
    QFileDialog dialog(this, Text(title), QString(), Text(QtNameFilters(filter)));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const int chosen = dialog.exec();
    activateWindow();  // the keyboard back to the dialog, also where no window manager returns it
    if (chosen != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return QFile::encodeName(files.front()).toStdString();
}

std::optional<int> QtDialogView::ChooseMenuItem(int id, const std::vector<std::string>& items) {
    QWidget* control = Control(id);
    if (control == nullptr || m_ended) return std::nullopt;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("browse-menu"));
    std::vector<QAction*> actions;
    for (const std::string& item : items) actions.push_back(menu.addAction(Text(item)));
    QAction* chosen = menu.exec(control->mapToGlobal(QPoint(0, control->height())));
    const auto found = std::find(actions.begin(), actions.end(), chosen);
    if (chosen == nullptr || found == actions.end()) return std::nullopt;
    return static_cast<int>(found - actions.begin());
}

void QtDialogView::ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    // A result that was already queued when the dialog ended has no window left to report to.
    if (m_ended) return;
    QMessageBox box(icon == MessageIcon::Information ? QMessageBox::Information : QMessageBox::Critical, Text(caption),
                    Text(text), QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
    activateWindow();
}

bool QtDialogView::AskYesNo(const std::string& text, const std::string& caption) {
    if (m_ended) return false;
    QMessageBox box(QMessageBox::Warning, Text(caption), Text(text), QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.setWindowModality(Qt::WindowModal);
    return box.exec() == QMessageBox::Yes;
}

bool QtDialogView::EndWindowTitled(const std::string& title, int result) {
    const QString wanted = Text(title);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowTitle() != wanted) continue;
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->done(result);
        } else {
            window->close();
        }
        return true;
    }
    return false;
}

void QtDialogView::PostPortSelectionNotice() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_ended) m_dlg->OnCbnSelchangePort();
        },
        Qt::QueuedConnection);
}

void QtDialogView::WakeForWorkerEvents() {
    // On the worker's thread: only queue the call.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_ended) m_dlg->PumpWorkerEvents();
        },
        Qt::QueuedConnection);
}

std::string QtDialogView::ModuleFileName() {
    return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
}

}  // namespace tolvane
