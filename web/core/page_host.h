// The worker's host in the page: the request, the chosen port and the package come from the
// page (through the core worker's script); progress and the result, with the cause a person
// reads beside it, go back to it. Everything runs on the one thread of the core worker, so
// nothing here waits for the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/firmware_package.h"
#include "update/signature/package_signature.h"
#include "update/worker_host.h"
#include "web/core/page_port.h"

namespace tolvane::web {

class PageHost final : public WorkerHost {
public:
    explicit PageHost(PagePort& port) : m_port(port) {}

    // Takes the page's Update or Stop, if one came since the last pass, into the shared block.
    void TakeRequest();
    // Answers what the page asked between runs: the keys it trusts and "Require a signature"
    // (the policy of every later run), and the signature of the package it is about to send,
    // judged before it opens a port. Nothing is taken while a run is on, so a run's policy
    // stays the one it started with.
    void AnswerPage();

    WorkerShared& Shared() override { return m_shared; }
    SerialChannel& Port() override { return m_port; }
    std::optional<uint32_t> SelectedPortData() override;
    // The name of the package the page holds, and the signature file handed with it.
    std::string FirmwarePath();
    SignatureInput ReadSignature();
    const SignaturePolicy& Signatures() override { return m_signatures; }
    void PostProgress(const ProgressReport& report) override;
    void PostUpdateDone(const RunOutcome& outcome) override;

private:
    // The package the page holds, copied into the module's memory.
    struct Staged {
        UpdateResult result = UPDATE_SUCCESS;
        std::vector<uint8_t> bytes;
    };
    static Staged StagePackage();
    void TakeTrust();
    void JudgeForPage();

    WorkerShared m_shared;
    PagePort& m_port;
    SignaturePolicy m_signatures;
    // The package of the last Update, read once from the page: what the run sends, and what
    // its cause speaks of.
    std::shared_ptr<const FirmwarePackage> m_package;
    ProgressReport m_latest;
    int m_shownPosition = -1;
};

}  // namespace tolvane::web
