#include "tests/qt/qt_test_support.h"

#include <QApplication>
#include <QAbstractButton>
#include <QPushButton>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-qt-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

FakeSysfs::FakeSysfs(const fs::path& root) : m_root(root) {
    fs::create_directories(m_root / "class" / "tty");
    fs::create_directories(m_root / "bus" / "platform" / "drivers" / "serial8250");
}

void FakeSysfs::AddUart(int index) {
    const std::string name = "ttyS" + std::to_string(index);
    const fs::path port = m_root / "devices" / "platform" / "serial8250" / ("port" + std::to_string(index));
    fs::create_directories(port / "tty" / name);
    fs::create_directory_symlink("../../../../bus/platform/drivers/serial8250", port / "driver");
    fs::create_directory_symlink("../..", port / "tty" / name / "device");
    std::ofstream(port / "tty" / name / "type") << "4\n";  // a 16550A
    fs::create_directory_symlink("../../devices/platform/serial8250/" + port.filename().string() + "/tty/" + name,
                                 m_root / "class" / "tty" / name);
}

void FakeSysfs::RemoveUart(int index) {
    fs::remove(m_root / "class" / "tty" / ("ttyS" + std::to_string(index)));
    fs::remove_all(m_root / "devices" / "platform" / "serial8250" / ("port" + std::to_string(index)));
}

SimulatedDevice::SimulatedDevice(const fs::path& dir, const std::vector<std::string>& options)
    : m_log(dir / "simdev.log") {
    std::vector<std::string> args = {TOLVANE_SIMDEV};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream log(Log());
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("PORT ", 0) == 0) {
                m_port = line.substr(5);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimulatedDevice::~SimulatedDevice() { Stop(); }

void SimulatedDevice::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string SimulatedDevice::Log() const { return ReadFile(m_log); }

MessageBoxAnswerer::MessageBoxAnswerer() {
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(window);
            if (box == nullptr || !box->isVisible()) continue;
            const bool question = box->button(QMessageBox::Yes) != nullptr && box->button(QMessageBox::No) != nullptr;
            QAbstractButton* ok = box->button(question ? m_answer : QMessageBox::Ok);
            if (ok == nullptr) continue;
            Seen seen;
            seen.question = question;
            seen.defaultButton =
                box->defaultButton() != nullptr ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
            seen.text = box->text();
            seen.caption = box->windowTitle();
            seen.icon = box->icon();
            seen.modal = box->isModal() && QApplication::activeModalWidget() == box;
            seen.parentTitle = box->parentWidget() != nullptr ? box->parentWidget()->windowTitle() : QString();
            m_seen.push_back(seen);
            ok->click();
            return;
        }
    });
    m_timer.start();
}

std::optional<std::string> ScriptedDialogView::ChooseFile(const std::string& title, const std::string& filter,
                                                          const std::string&) {
    fileRequests.emplace_back(title, filter);
    return chosenFile;
}

void ScriptedDialogView::SetProgressPos(int position) {
    QtDialogView::SetProgressPos(position);
    positions.push_back(position);
    if (onProgress) onProgress(position);
}

}  // namespace tolvane::testing
