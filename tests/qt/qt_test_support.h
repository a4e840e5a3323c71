// What the Qt front end's tests share: temporary folders, a tiny sysfs tree with serial ports,
// the simulated device as a child process, a watcher that answers message boxes, and a window
// whose file choice is scripted and whose progress positions are recorded.
#pragma once

#include <QImage>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/qt_dialog_view.h"

namespace tolvane::testing {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A sysfs tree holding UART ports (class/tty/ttyS<n>, served by serial8250) that tests add and
// remove while a port source reads it.
class FakeSysfs {
public:
    explicit FakeSysfs(const std::filesystem::path& root);
    void AddUart(int index);
    void RemoveUart(int index);
    std::string Root() const { return m_root.string(); }

private:
    std::filesystem::path m_root;
};

// tolvane-simdev started with the given options; its output goes to a log in `dir`.
class SimulatedDevice {
public:
    SimulatedDevice(const std::filesystem::path& dir, const std::vector<std::string>& options);
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // The pseudo-terminal it announced ("PORT /dev/pts/N"), waited for up to 20 s; empty if none.
    const std::string& Port() const { return m_port; }
    // Ends it (SIGTERM) and waits, so its dump and log are complete.
    void Stop();
    std::string Log() const;

private:
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    std::string m_port;
};

// Watches, from inside any event loop (a message box's own included), for a message box and
// presses its OK button, remembering what it said; a Yes/No question gets the answer set
// (No unless told).
class MessageBoxAnswerer {
public:
    struct Seen {
        QString text;
        QString caption;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool modal = false;
        QString parentTitle;
        bool question = false;  // Yes and No rather than OK
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    };

    MessageBoxAnswerer();
    const std::vector<Seen>& Boxes() const { return m_seen; }
    void AnswerQuestionsWith(QMessageBox::StandardButton answer) { m_answer = answer; }

private:
    QTimer m_timer;
    std::vector<Seen> m_seen;
    QMessageBox::StandardButton m_answer = QMessageBox::No;
};

// Reads a whole file; empty if it cannot.
std::string ReadFile(const std::filesystem::path& path);

// The window under test: its caption comes from the program's path as usual, ChooseFile
// returns what the test sets without showing a file dialog, and every progress position and
// ChooseFile request is recorded.
class ScriptedDialogView : public QtDialogView {
public:
    using QtDialogView::QtDialogView;

    std::optional<std::string> chosenFile;
    std::vector<std::pair<std::string, std::string>> fileRequests;  // title, filter
    std::vector<int> positions;
    // Called after each new progress position has been applied.
    std::function<void(int)> onProgress;

    std::optional<std::string> ChooseFile(const std::string& title, const std::string& filter,
                                          const std::string& defaultExtension) override;
    void SetProgressPos(int position) override;
};

}  // namespace tolvane::testing
