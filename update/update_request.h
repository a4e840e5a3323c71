// The update request between a host and its worker: raised by the host's Update (with the
// package that run is to send), withdrawn by its Stop, cleared by the worker when it finishes
// a run and by the host when it takes the result. One lock guards the flag and the package,
// and it lives here: no caller takes it by hand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "update/firmware_package.h"

namespace tolvane {

// What the worker takes at the top of each pass.
struct RequestSnapshot {
    bool pending = false;
    // The package of the request; set whenever `pending` is, for a host that could read one.
    std::shared_ptr<const FirmwarePackage> package;
    // Without a package: the result the run ends with (why the host could not read it).
    UpdateResult unread = UPDATE_ERR_FILE_SYSTEM;
};

class UpdateRequest {
public:
    // Host: the person wants an update of `package`. `whileHeld` runs under the lock (the
    // dialog turns its button into "Stop" there, so the worker never sees one without the other).
    void Request(std::shared_ptr<const FirmwarePackage> package, const std::function<void()>& whileHeld = {});
    // Host: an update was asked for, but the package could not be read (`unread`: why, as a
    // result); the run ends with that result once the device has identified itself.
    void RequestUnread(UpdateResult unread);
    // Host: Stop. The package stays with the request for a run that goes on with it.
    void Withdraw(const std::function<void()>& whileHeld = {});
    // Worker and host: the run is over; nothing is wanted until the next Request.
    void Clear();
    // Whether an update is wanted now.
    bool IsPending() const;
    // Worker: the request as it stands, once per pass.
    RequestSnapshot Take() const;

private:
    mutable std::mutex m_requestLock;  // guards the two members below and nothing else
    bool m_pending = false;
    std::shared_ptr<const FirmwarePackage> m_package;
    UpdateResult m_unread = UPDATE_ERR_FILE_SYSTEM;
};

}  // namespace tolvane
