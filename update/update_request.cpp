#include "update/update_request.h"

namespace tolvane {

void UpdateRequest::Request(std::shared_ptr<const FirmwarePackage> package, const std::function<void()>& whileHeld) {
    std::lock_guard<std::mutex> guard(m_requestLock);
    m_pending = true;
    m_package = std::move(package);
    m_unread = UPDATE_ERR_FILE_SYSTEM;
    if (whileHeld) whileHeld();
}

void UpdateRequest::RequestUnread(UpdateResult unread) {
    std::lock_guard<std::mutex> guard(m_requestLock);
    m_pending = true;
    m_package = nullptr;
    m_unread = unread;
}

void UpdateRequest::Withdraw(const std::function<void()>& whileHeld) {
    std::lock_guard<std::mutex> guard(m_requestLock);
    m_pending = false;
    if (whileHeld) whileHeld();
}

void UpdateRequest::Clear() {
    std::lock_guard<std::mutex> guard(m_requestLock);
    m_pending = false;
}

bool UpdateRequest::IsPending() const {
    std::lock_guard<std::mutex> guard(m_requestLock);
    return m_pending;
}

RequestSnapshot UpdateRequest::Take() const {
    std::lock_guard<std::mutex> guard(m_requestLock);
    return RequestSnapshot{m_pending, m_pending ? m_package : nullptr, m_unread};
}

}  // namespace tolvane
