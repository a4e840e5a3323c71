#include "web/core/page_host.h"

#include <emscripten.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "cli/failure_cause.h"
#include "update/load_image.h"

EM_JS(int, tv_take_request, (), { return self.core.takeRequest(); });
EM_JS(int, tv_selected_port, (), { return self.core.selectedPort(); });
EM_JS(int, tv_package_name, (char* buffer, int size), { return stringToUTF8(self.core.packageName(), buffer, size); });
EM_JS(double, tv_package_size, (), { return self.core.packageSize(); });
EM_JS(void, tv_package_copy, (uint8_t* buffer), { HEAPU8.set(self.core.packageBytes(), buffer); });
EM_JS(void, tv_post_progress, (int position, double offset, double size), {
    self.core.progress(position, offset, size);
});
EM_JS(void, tv_post_done, (int code, const char* cause), { self.core.done(code, UTF8ToString(cause)); });

namespace tolvane::web {

void PageHost::TakeRequest() {
    const int request = tv_take_request();
    if (request < 0) return;
    std::lock_guard<std::mutex> guard(m_shared.m_requestLock);
    m_shared.m_updateRequested = request;
}

std::optional<uint32_t> PageHost::SelectedPortData() {
    const int port = tv_selected_port();
    if (port <= 0) return std::nullopt;
    return static_cast<uint32_t>(port);
}

std::string PageHost::FirmwarePath() {
    std::array<char, 1024> name{};
    tv_package_name(name.data(), static_cast<int>(name.size()));
    return name.data();
}

UpdateResult PageHost::ReadFirmware(UpdatePackage& package) {
    package.Release();
    m_packageHead.clear();
    m_packageSize = 0;
    const double size = tv_package_size();
    if (size < 0) return UPDATE_ERR_FILE_SYSTEM;  // the page holds no package
    if (size > 4294967295.0) return UPDATE_ERR_MEMORY;
    const auto length = static_cast<size_t>(size);
    // The bytes cross from the page into the module's memory, then load as a file's would.
    std::unique_ptr<uint8_t[]> staged(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
    if (!staged) return UPDATE_ERR_MEMORY;
    if (length != 0) tv_package_copy(staged.get());
    m_packageHead.assign(staged.get(), staged.get() + std::min(length, PACKAGE_HEAD_KEPT));
    m_packageSize = length;
    return CopyImage(staged.get(), length, package);
}

void PageHost::PostProgress(const ProgressReport& report) {
    m_latest = report;
    if (report.position == m_shownPosition) return;
    m_shownPosition = report.position;
    tv_post_progress(report.position, report.imageOffset, report.imageSize);
}

void PageHost::PostUpdateDone(int32_t code) {
    cli::FailureFacts facts;
    facts.code = code;
    facts.portFailure = m_port.LastError().empty() ? SerialFailure::None : SerialFailure::Other;
    facts.portError = m_port.LastError();
    facts.firmwarePath = FirmwarePath();
    facts.firmwareBytes = m_packageHead;
    facts.firmwareSize = m_packageSize;
    facts.deviceVariant = m_shared.m_deviceVariant.load();
    facts.progress = m_latest;
    facts.lastRequest = m_trace.LastRequest();
    facts.lead.clear();
    std::string cause = cli::DescribeFailure(facts, {});
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    m_shownPosition = -1;
    m_latest = {};
    m_packageHead.clear();
    tv_post_done(code, cause.c_str());
}

}  // namespace tolvane::web
