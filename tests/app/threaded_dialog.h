// The dialog with its real worker thread on a ThreadedBench, seen through a view that records
// what the dialog shows; for the tests that close the window or press buttons while the
// worker runs. Everything here but the worker runs on the test's thread, which plays the
// user-interface thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tolvane_dialog.h"
#include "serial/com_number.h"
#include "tests/app/threaded_bench.h"
#include "discovery/win32/windows_port_list.h"
#include "tests/support/fake_sources.h"

namespace tolvane::testing {

class ShownView : public DialogView {
public:
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, int> checks;
    std::vector<std::string> boxes;
    std::optional<std::string> nextFile;
    int pendingNotices = 0;
    std::atomic<int> wakes{0};  // the only call made on the worker's thread

    void SetIcons() override {}
    void SetCaption(const std::string&) override {}
    void EnableControl(int id, bool on) override { enabled[id] = on; }
    void SetCheck(int id, int state) override { checks[id] = state; }
    int GetCheck(int id) override { return checks[id]; }
    void SetControlText(int id, const std::string& text) override { texts[id] = text; }
    std::string GetControlText(int id) override { return texts[id]; }
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int) override {}
    void InvalidateControl(int) override {}
    void PortListChanged() override {}
    std::optional<std::string> ChooseFile(const std::string&, const std::string&, const std::string&) override {
        return nextFile;
    }
    void ShowMessageBox(const std::string& text, const std::string&, MessageIcon) override { boxes.push_back(text); }
    bool AskYesNo(const std::string&, const std::string&) override { return true; }
    bool EndWindowTitled(const std::string&, int) override { return false; }
    void PostPortSelectionNotice() override { ++pendingNotices; }
    void WakeForWorkerEvents() override { ++wakes; }
    std::string ModuleFileName() override { return "/opt/quarnel/tolvane"; }
};

// Ends the process when a wait it watches outlasts a minute: only a deadlock takes that long,
// and a hung test would otherwise sit out the whole test timeout without saying where.
class DeadlockWatch {
public:
    explicit DeadlockWatch(std::string what) : m_what(std::move(what)) {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> guard(m_lock);
            if (!m_done.wait_for(guard, std::chrono::seconds(60), [this] { return m_finished; })) {
                std::fprintf(stderr, "deadlock: %s did not return within a minute\n", m_what.c_str());
                std::abort();
            }
        });
    }
    ~DeadlockWatch() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    DeadlockWatch(const DeadlockWatch&) = delete;
    DeadlockWatch& operator=(const DeadlockWatch&) = delete;

private:
    std::string m_what;
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// One dialog on one bench, with COM7 and COM12 present as plain serial ports (filter off).
struct ThreadedDialog {
    explicit ThreadedDialog(ThreadedBench& testBench) : bench(testBench) {
        for (int number : {7, 12}) {
            const std::string name = "COM" + std::to_string(number);
            ports.interfaceClass.push_back({"Port (" + name + ")", "Serial", name});
        }
        dialog = std::make_unique<CTolvaneDlg>(view, bench.Port(), portList, bench.WorkerClock());
        bench.Watch(dialog->Shared());
        dialog->PortCombo().m_filterMaker = 0;
    }

    void Start() {
        dialog->OnInitDialog();
        DeliverNotices();
    }
    void DeliverNotices() {
        while (view.pendingNotices > 0) {
            --view.pendingNotices;
            dialog->OnCbnSelchangePort();
        }
    }
    int PositionOf(int comNumber) {
        SortedListModel& list = dialog->PortList();
        for (int i = 0; i < list.Count(); ++i) {
            if (ComNumberOf(list.GetItemData(i)) == comNumber) return i;
        }
        return -1;
    }
    void SelectPort(int comNumber) {
        dialog->PortList().SetCurSel(PositionOf(comNumber));
        dialog->OnCbnSelchangePort();
    }
    void ChooseFirmware(const std::string& path) {
        view.nextFile = path;
        dialog->OnBnClickedBrowse();
    }
    bool Updating() { return dialog->Shared().m_updateRequested.IsPending(); }
    // The window closes: the shutdown handshake, watched for a deadlock.
    void Close() {
        DeadlockWatch watch("closing the window");
        dialog->OnDestroy();
    }

    ThreadedBench& bench;
    ShownView view;
    FakePortSource ports;
    FakeUsbSource usb;
    WindowsPortList portList{ports, usb};
    std::unique_ptr<CTolvaneDlg> dialog;
};

}  // namespace tolvane::testing
