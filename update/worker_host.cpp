#include "update/worker_host.h"

#include "serial/com_number.h"

namespace tolvane {

std::string FormatPortPath(int portNumber) {
    if (portNumber == 0) return {};
    const std::string name = "COM" + std::to_string(portNumber);
    return portNumber < 10 ? name : std::string(COM_DEVICE_PREFIX) + name;
}

const SignaturePolicy& WorkerHost::Signatures() {
    static const SignaturePolicy none;
    return none;
}

void WorkerShared::RecordSignature(std::optional<SignatureVerdict> verdict) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    m_signature = std::move(verdict);
}

std::optional<SignatureVerdict> WorkerShared::LastSignature() const {
    std::lock_guard<std::mutex> guard(m_reportLock);
    return m_signature;
}

void WorkerShared::RecordRequest(const SentRequest& request) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    m_request = request;
}

SentRequest WorkerShared::LastRequest() const {
    std::lock_guard<std::mutex> guard(m_reportLock);
    return m_request;
}

std::string WorkerShared::PortPath() const { return FormatPortPath(m_portNumber.load()); }

}  // namespace tolvane
