// Why a run ended, in one sentence: the one explanation every front end gives beside the
// result text (the dialog's message, the flasher's standard error and its record, the page).
// It is made from facts alone: what the worker recorded where it judged the device's replies
// (RunOutcome), the last progress, the signature verdict, and what the package holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/firmware_package.h"
#include "update/package.h"
#include "update/run_outcome.h"
#include "update/signature/package_signature.h"
#include "update/worker_host.h"

namespace tolvane {

// What an explanation needs of the package the run sent.
struct PackageFacts {
    std::string name;  // as the person named it: the path given, or the file's name in the page
    // The variants a container holds sections for, in table order, each once (0xFF for "any");
    // empty when the package is not a container whose header checks pass.
    std::vector<uint8_t> variants;
    // The regions the device's variant is sent, when that part reads as the image format.
    std::optional<size_t> regions;
};

struct RunFacts {
    RunOutcome outcome;
    ProgressReport progress;                    // the last progress the worker reported
    std::optional<SignatureVerdict> signature;  // the verdict on the package the run read
    PackageFacts package;
};

// The cause of a failed run as one sentence without a final full stop: what happened at which
// request or region, what the device answered, how often, and what to do. Empty for a success
// and where nothing is known beyond the result text.
std::string ExplainRun(const RunFacts& facts);

// The package facts of the package a run was sent, for a device of `variant`: its name, the
// variants its sections are for and the regions the device's variant is sent. They come from
// the package as it was read, never from the file again.
PackageFacts PackageFactsOf(const FirmwarePackage& package, uint8_t variant);

// The result text with the cause beneath it, as a message box shows it: "Not Allowed\n\nThe
// device refused ...". Just the text when there is no cause.
std::string ResultWithCause(const std::string& resultText, const std::string& cause);

// "the image has 7 regions; one update can send at most five"; "more than five regions" when
// the count is not known.
std::string TooManyRegions(std::optional<size_t> regions);

// "0x01, 0x03, any".
std::string VariantNames(const std::vector<uint8_t>& variants);

}  // namespace tolvane
