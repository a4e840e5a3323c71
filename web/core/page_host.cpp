#include "web/core/page_host.h"

#include <emscripten.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include "update/firmware_package.h"
#include "update/package_file.h"
#include "update/run_explanation.h"
#include "update/signature/signature_file.h"
#include "update/signature/signing_keys.h"
#include "update/signature/trust_store.h"

// clang-format off: the bodies of EM_JS are JavaScript, which the C++ formatter breaks
EM_JS(int, tv_take_request, (), { return self.core.takeRequest(); });
EM_JS(int, tv_selected_port, (), { return self.core.selectedPort(); });
EM_JS(int, tv_package_name, (char* buffer, int size), { return stringToUTF8(self.core.packageName(), buffer, size); });
EM_JS(double, tv_package_size, (), { return self.core.packageSize(); });
EM_JS(void, tv_package_copy, (uint8_t * buffer), { HEAPU8.set(self.core.packageBytes(), buffer); });
EM_JS(void, tv_post_progress, (int position, double offset, double size),
      { self.core.progress(position, offset, size); });
// `judged`: the run read its package and judged the signature; `signature` is then the verdict
// on an accepted one (a refusal is the cause).
EM_JS(void, tv_post_done, (int code, const char* cause, int judged, const char* signature),
      { self.core.done(code, UTF8ToString(cause), judged, UTF8ToString(signature)); });

// A text of the page's in the module's memory, from malloc; the caller frees it.
EM_JS(char*, tv_new_text, (int which, int index), {
    const text = String(self.core.text(which, index));
    const size = lengthBytesUTF8(text) + 1;
    const buffer = _malloc(size);
    if (buffer) stringToUTF8(text, buffer, size);
    return buffer;
});
// The page's byte arrays: the signature file (-1) and the key files (their index). At most
// `capacity` bytes are copied; the size is the whole array's.
EM_JS(double, tv_bytes_size, (int index), { return self.core.bytes(index).length; });
EM_JS(void, tv_bytes_copy, (int index, uint8_t* buffer, int capacity),
      { HEAPU8.set(self.core.bytes(index).subarray(0, capacity), buffer); });

EM_JS(int, tv_signature_kind, (), { return self.core.signatureKind(); });
EM_JS(int, tv_trust_pending, (), { return self.core.trustPending(); });
EM_JS(int, tv_trust_requires, (), { return self.core.trustRequires(); });
EM_JS(void, tv_trust_key, (const char* name, const char* id, const char* revoked, const char* source), {
    self.core.trustedKey(UTF8ToString(name), UTF8ToString(id), revoked ? UTF8ToString(revoked) : null,
                         UTF8ToString(source));
});
EM_JS(void, tv_trust_problem, (int index, const char* text), { self.core.trustProblem(index, UTF8ToString(text)); });
EM_JS(void, tv_trust_done, (), { self.core.trustDone(); });
EM_JS(int, tv_judge_pending, (), { return self.core.judgePending(); });
EM_JS(void, tv_post_verdict, (const char* state, const char* text, int code),
      { self.core.verdict(UTF8ToString(state), UTF8ToString(text), code); });
// clang-format on

namespace tolvane::web {

namespace {

// What tv_new_text reads (core-worker.js numbers them alike).
enum PageText { TEXT_SIGNATURE_PATH = 0, TEXT_SIGNATURE_ERROR = 1, TEXT_KEY_SOURCE = 2 };
constexpr int SIGNATURE_BYTES = -1;

std::string PageString(PageText which, int index = 0) {
    char* text = tv_new_text(which, index);
    if (text == nullptr) return {};
    std::string copy(text);
    std::free(text);
    return copy;
}

// At most `limit` bytes of one of the page's arrays (a file the person handed over); a larger
// one is cut at `limit`, which the parsers then refuse by its length.
std::vector<uint8_t> PageBytes(int index, size_t limit) {
    const double size = tv_bytes_size(index);
    const size_t length = size < 0 ? 0 : static_cast<size_t>(std::min(size, static_cast<double>(limit)));
    std::vector<uint8_t> bytes(length);
    if (length != 0) tv_bytes_copy(index, bytes.data(), static_cast<int>(length));
    return bytes;
}

const char* StateName(SignatureState state) {
    switch (state) {
    case SignatureState::Signed: return "signed";
    case SignatureState::Refused: return "refused";
    case SignatureState::Unsigned: break;
    }
    return "unsigned";
}

}  // namespace

void PageHost::TakeRequest() {
    const int request = tv_take_request();
    if (request < 0) return;
    if (request == 0) {
        m_shared.m_updateRequested.Withdraw();
        return;
    }
    // The package is read from the page once, when Update is taken: the run sends these bytes
    // and its cause speaks of them. A package the page cannot hand over gives the run none:
    // it ends with the reason (a file it cannot read, one too large) once the device has said
    // who it is.
    m_package = nullptr;
    Staged staged = StagePackage();
    UpdateResult code = staged.result;
    if (code == UPDATE_SUCCESS) {
        std::string error;
        if (auto package = FirmwarePackage::FromBytes(FirmwarePath(), std::move(staged.bytes), code, error)) {
            m_package = std::make_shared<const FirmwarePackage>(package->Judged(ReadSignature(), m_signatures));
        }
    }
    if (m_package) {
        m_shared.m_updateRequested.Request(m_package);
    } else {
        m_shared.m_updateRequested.RequestUnread(code);
    }
}

void PageHost::AnswerPage() {
    if (m_shared.m_updateRequested.IsPending()) return;
    TakeTrust();
    JudgeForPage();
}

void PageHost::TakeTrust() {
    const int count = tv_trust_pending();
    if (count < 0) return;
    SignaturePolicy policy;
    for (int index = 0; index < count; ++index) {
        const std::string source = PageString(TEXT_KEY_SOURCE, index);
        // One byte more than a key file may hold, so a larger file is refused as one.
        const std::vector<uint8_t> bytes = PageBytes(index, KEY_FILE_LIMIT + 1);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string reason;
        const auto file = ParsePublicKeyFile(text, reason);
        if (!file) {
            tv_trust_problem(index, (source + ": " + reason).c_str());
            continue;
        }
        TrustedKey key;
        key.name = file->name;
        key.key = file->key;
        key.revoked = file->revoked;
        key.source = source;
        policy.Add(std::move(key));
    }
    if (tv_trust_requires() != 0) {
        policy.requireSignature = true;
        policy.requiredBy = "\"Require a signature\"";
    }
    m_signatures = std::move(policy);
    for (const TrustedKey& key : m_signatures.keys) {
        tv_trust_key(key.name.c_str(), KeyIdText(key.id).c_str(), key.revoked ? key.revoked->c_str() : nullptr,
                     key.source.c_str());
    }
    tv_trust_done();
}

void PageHost::JudgeForPage() {
    if (tv_judge_pending() == 0) return;
    const Staged staged = StagePackage();
    if (staged.result != UPDATE_SUCCESS) {
        // Not judged: the run itself meets the same failure to read the package and says so.
        tv_post_verdict("", "", UPDATE_SUCCESS);
        return;
    }
    const SignatureVerdict verdict =
        JudgeSignature(staged.bytes.data(), staged.bytes.size(), FirmwarePath(), ReadSignature(), m_signatures);
    // A refusal ends the run as the worker's own would: "Broken Update Package".
    tv_post_verdict(StateName(verdict.state), DescribeSignature(verdict).c_str(),
                    verdict.Refused() ? UPDATE_ERR_BROKEN_PACKAGE : UPDATE_SUCCESS);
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

PageHost::Staged PageHost::StagePackage() {
    Staged staged;
    const double size = tv_package_size();
    if (size < 0) {
        staged.result = UPDATE_ERR_FILE_SYSTEM;  // the page holds no package
        return staged;
    }
    if (size > static_cast<double>(PACKAGE_SIZE_LIMIT)) {
        staged.result = UPDATE_ERR_MEMORY;
        return staged;
    }
    try {
        staged.bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        staged.result = UPDATE_ERR_MEMORY;
        return staged;
    }
    if (!staged.bytes.empty()) tv_package_copy(staged.bytes.data());
    return staged;
}

SignatureInput PageHost::ReadSignature() {
    SignatureInput input;
    input.path = PageString(TEXT_SIGNATURE_PATH);
    if (input.path.empty()) input.path = SignaturePathFor(FirmwarePath());
    switch (tv_signature_kind()) {
    case SignatureInput::Unreadable:
        input.kind = SignatureInput::Unreadable;
        input.error = PageString(TEXT_SIGNATURE_ERROR);
        break;
    case SignatureInput::Read:
        input.kind = SignatureInput::Read;
        // One byte more than any signature file, so a larger file shows as one.
        input.bytes = PageBytes(SIGNATURE_BYTES, SIGNATURE_FILE_LIMIT + 1);
        break;
    default: break;
    }
    return input;
}

void PageHost::PostProgress(const ProgressReport& report) {
    m_latest = report;
    if (report.position == m_shownPosition) return;
    m_shownPosition = report.position;
    tv_post_progress(report.position, report.imageOffset, report.imageSize);
}

void PageHost::PostUpdateDone(const RunOutcome& outcome) {
    const std::optional<SignatureVerdict> verdict = m_shared.LastSignature();
    RunFacts facts;
    facts.outcome = outcome;
    facts.progress = m_latest;
    facts.signature = verdict;  // a refusal is the cause, as the flasher prints it
    // The package the run was sent, as the page read it when Update was taken.
    if (m_package) {
        facts.package = PackageFactsOf(*m_package, outcome.deviceVariant);
    } else {
        facts.package.name = FirmwarePath();
    }
    const std::string cause = ExplainRun(facts);
    // Beside the result: who signed the package the run read, or that nobody did.
    const std::string signature = verdict && !verdict->Refused() ? DescribeSignature(*verdict) : std::string();
    m_shownPosition = -1;
    m_latest = {};
    tv_post_done(outcome.code, cause.c_str(), verdict ? 1 : 0, signature.c_str());
}

}  // namespace tolvane::web
