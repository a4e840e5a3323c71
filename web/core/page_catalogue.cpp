#include "web/core/page_catalogue.h"

#include <emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "update/device_identity.h"
#include "update/catalogue/catalogue_client.h"
#include "update/catalogue/catalogue_state.h"
#include "update/catalogue/release_choice.h"
#include "update/catalogue/root_metadata.h"
#include "update/update_result.h"

// The question: the port's number (0: none asked). Its inputs by number (LatestInput in
// core-worker.js): the trusted root, the state this browser keeps, the port's label.
// clang-format off: the bodies of EM_JS are JavaScript, which the C++ formatter breaks
EM_JS(int, tv_latest_pending, (), { return self.core.latestPending(); });
EM_JS(double, tv_latest_input_size, (int which), { return self.core.latestInput(which).length; });
EM_JS(void, tv_latest_input_copy, (int which, char* buffer, int capacity),
      { HEAPU8.set(self.core.latestInput(which).subarray(0, capacity), buffer); });
EM_JS(double, tv_latest_now, (), { return self.core.latestNow(); });
EM_JS(void, tv_latest_note, (const char* text), { self.core.latestNote(UTF8ToString(text)); });
EM_JS(void, tv_latest_accepted, (const char* state), { self.core.latestAccepted(UTF8ToString(state)); });
EM_JS(void, tv_latest_refused, (int code, const char* cause), { self.core.latestRefused(code, UTF8ToString(cause)); });
EM_JS(void, tv_latest_chosen,
      (const char* name, const char* version, const char* channel, double catalogueVersion, const char* installed,
       const char* packageBytes, int packageLength, const char* signatureBytes, int signatureLength),
      {
          self.core.latestChosen(UTF8ToString(name), UTF8ToString(version), UTF8ToString(channel), catalogueVersion,
                                 UTF8ToString(installed), HEAPU8.slice(packageBytes, packageBytes + packageLength),
                                 HEAPU8.slice(signatureBytes, signatureBytes + signatureLength));
      });
// A fetch of the site's catalogue folder, cut one byte past `limit`; its outcome is a
// FetchOutcome, its bytes and reason are read after.
EM_ASYNC_JS(int, tv_fetch_listed, (const char* path, double limit),
            { return await self.core.fetchListed(UTF8ToString(path), limit); });
EM_JS(double, tv_fetched_size, (), { return self.core.fetchedBytes().length; });
EM_JS(void, tv_fetched_copy, (char* buffer, double capacity),
      { HEAPU8.set(self.core.fetchedBytes().subarray(0, capacity), buffer); });
EM_JS(char*, tv_fetched_text, (int which), {
    const text = String(self.core.fetchedText(which));
    const size = lengthBytesUTF8(text) + 1;
    const buffer = _malloc(size);
    if (buffer) stringToUTF8(text, buffer, size);
    return buffer;
});
// clang-format on

namespace tolvane::web {

namespace {

using namespace catalogue;

// What tv_latest_input_copy reads (core-worker.js numbers them alike).
enum LatestInput { INPUT_ROOT = 0, INPUT_STATE = 1, INPUT_LABEL = 2 };
// What tv_fetched_text reads: why the last fetch failed, and the catalogue folder's URL.
enum FetchedText { FETCHED_REASON = 0, FETCHED_WHERE = 1 };

// The site's place for the trusted root, for messages.
constexpr const char* ROOT_PLACE = "this site's catalogue root (keys/catalogue-root.json)";

std::string LatestInputText(LatestInput which, size_t limit) {
    const double size = tv_latest_input_size(which);
    const size_t length = size < 0 ? 0 : static_cast<size_t>(std::min(size, static_cast<double>(limit)));
    std::string text(length, '\0');
    if (length != 0) tv_latest_input_copy(which, text.data(), static_cast<int>(length));
    return text;
}

std::string FetchedString(FetchedText which) {
    char* text = tv_fetched_text(which);
    if (text == nullptr) return {};
    std::string copy(text);
    std::free(text);
    return copy;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Fetched PageCatalogueSource::Fetch(const std::string& path, uint64_t limit, const FetchProgress& progress) {
    Fetched fetched;
    const int outcome = tv_fetch_listed(path.c_str(), static_cast<double>(limit));
    fetched.outcome = outcome >= 0 && outcome <= static_cast<int>(FetchOutcome::Failed)
                          ? static_cast<FetchOutcome>(outcome)
                          : FetchOutcome::Failed;
    fetched.reason = FetchedString(FETCHED_REASON);
    const double size = tv_fetched_size();
    // Never more than one byte past the limit, whatever the script handed over.
    const size_t length = static_cast<size_t>(std::min(size < 0 ? 0.0 : size, static_cast<double>(limit) + 1));
    fetched.bytes.resize(length);
    if (length != 0) tv_fetched_copy(fetched.bytes.data(), static_cast<double>(length));
    if (progress) progress(length, limit);
    return fetched;
}

std::string PageCatalogueSource::Where(const std::string& path) const {
    return FetchedString(FETCHED_WHERE) + path;  // the catalogue folder's URL
}

void AnswerLatest(PagePort& port, Clock& clock) {
    const int portNumber = tv_latest_pending();
    if (portNumber <= 0) return;
    // Every refusal ends the question with its cause; none touches the device past identify.
    const auto refuse = [](UpdateResult code, const std::string& cause) { tv_latest_refused(code, cause.c_str()); };

    std::string error;
    const std::string rootText = LatestInputText(INPUT_ROOT, ROOT_FILE_LIMIT + 1);
    const auto root = ReadTrustedRoot(rootText, ROOT_PLACE, error);
    if (!root) return refuse(UPDATE_ERR_BROKEN_PACKAGE, std::string(ROOT_PLACE) + " cannot be trusted: " + error);
    CatalogueState state;
    const std::string stateText = LatestInputText(INPUT_STATE, STATE_FILE_LIMIT + 1);
    if (!stateText.empty()) {
        const auto kept = ParseState(stateText, error);
        if (!kept) {
            return refuse(UPDATE_ERR_BROKEN_PACKAGE,
                          "the catalogue state this browser keeps cannot be used: " + error +
                              "; it guards against older catalogues, so it is not replaced silently");
        }
        state = *kept;
    }

    tv_latest_note("Checking this site's release catalogue…");
    PageCatalogueSource source;
    const Refresh refresh = RefreshCatalogue(source, *root, state, static_cast<int64_t>(tv_latest_now()));
    if (!refresh.trusted) return refuse(UPDATE_ERR_BROKEN_PACKAGE, refresh.refusal);
    // The versions seen are kept as soon as they are accepted, whatever becomes of the run.
    tv_latest_accepted(FormatState(refresh.state).c_str());

    const std::string label = LatestInputText(INPUT_LABEL, 256);
    tv_latest_note(("Asking " + label + " which device it is…").c_str());
    port.Close();  // a port a stopped run left open is opened again, as the worker opens it
    if (!port.Open(portNumber)) return refuse(UPDATE_ERR_OPEN_PORT, "cannot open " + label + ": " + port.LastError());
    const std::optional<uint8_t> variant = IdentifyDevice(port, clock);
    port.Close();
    if (!variant) {
        return refuse(UPDATE_ERR_TIMEOUT, label + " did not identify itself (" + std::to_string(IDENTIFY_TRIES) +
                                              " identify requests): check that the device is on this port and running");
    }

    const CataloguePayload& listed = refresh.trusted->catalogue;
    const Choice choice = ChooseRelease(listed, *variant, refresh.state, ChoiceRules{});
    if (choice.release == nullptr) return refuse(UPDATE_ERR_BROKEN_PACKAGE, choice.refusal);
    const Release& release = *choice.release;

    tv_latest_note(("Downloading release " + release.version + "…").c_str());
    std::string refusal;
    const auto package = FetchListedFile(source, release.package, {}, refusal);
    if (!package) return refuse(UPDATE_ERR_BROKEN_PACKAGE, refusal);
    const auto signature = FetchListedFile(source, release.signature, {}, refusal);
    if (!signature) return refuse(UPDATE_ERR_BROKEN_PACKAGE, refusal);

    // What the state becomes once the device took this release (the page keeps it only then).
    CatalogueState installed = refresh.state;
    RecordInstalled(installed, *variant, release.version);
    tv_latest_chosen(BaseName(release.package.path).c_str(), release.version.c_str(), release.channel.c_str(),
                     static_cast<double>(listed.version), FormatState(installed).c_str(), package->data(),
                     static_cast<int>(package->size()), signature->data(), static_cast<int>(signature->size()));
}

}  // namespace tolvane::web
