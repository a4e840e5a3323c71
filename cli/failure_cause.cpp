#include "cli/failure_cause.h"

namespace tolvane::cli {

std::string FailureCause(const FailureFacts& facts) {
    RunFacts run;
    run.outcome = facts.outcome;
    run.progress = facts.progress;
    run.signature = facts.signature;
    // The package the run was sent, as it was read: the file is not read again.
    if (facts.package) {
        run.package = PackageFactsOf(*facts.package, facts.outcome.deviceVariant);
    } else {
        run.package.name = facts.firmwarePath;
    }
    return ExplainRun(run);
}

std::string DescribeFailure(const FailureFacts& facts, const std::string& permissionHelp) {
    const std::string cause = FailureCause(facts);
    if (cause.empty()) return {};
    std::string text = facts.lead + cause + "\n";
    const bool denied =
        facts.outcome.fault == RunFault::PortNotOpened && facts.outcome.open.kind == SerialFailure::PermissionDenied;
    if (denied && !permissionHelp.empty()) text += permissionHelp + "\n";
    return text;
}

std::string PrefixLines(const std::string& text, const std::string& port) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        out += port + ": " + text.substr(start, stop - start);
        start = stop;
    }
    return out;
}

}  // namespace tolvane::cli
