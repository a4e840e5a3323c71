// What the flasher prints beside a failed run's result text: the run's explanation (ExplainRun,
// update/run_explanation.h) as a line for standard error, with the program's name in front and,
// for a port this user may not open, what to do about it; and the same sentence for a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "update/run_explanation.h"

namespace tolvane::cli {

struct FailureFacts {
    RunOutcome outcome;        // the run's result, and what the worker recorded of why
    std::string firmwarePath;  // the package as the person named it
    // The package the run was sent, as the flasher read it; nothing when it read none.
    std::shared_ptr<const FirmwarePackage> package;
    ProgressReport progress;  // the last progress the worker reported
    // The signature verdict on the package the run read; nothing when it read none.
    std::optional<SignatureVerdict> signature{};
    // What each line starts with: the program's name.
    std::string lead = "tolvane-flash: ";
};

// The lines to print for a failed run (each ending in a newline), or nothing when the result
// text says it all. `permissionHelp` is added after a port this user may not open.
std::string DescribeFailure(const FailureFacts& facts, const std::string& permissionHelp);
// The cause as one sentence for a record (a JSON `cause`), without the lead, the help or the
// line feed; nothing when the result text says it all.
std::string FailureCause(const FailureFacts& facts);
// Every line of `text` with "PORT: " in front, so causes from several ports can be told apart.
std::string PrefixLines(const std::string& text, const std::string& port);

}  // namespace tolvane::cli
