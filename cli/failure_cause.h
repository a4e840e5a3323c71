// What failed and why, beside the result text: one line (or two) for standard error that names
// the port or file and the system's reason, so a person can act on a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "serial/serial_port.h"
#include "update/run_outcome.h"
#include "update/worker_host.h"

namespace tolvane::cli {

struct FailureFacts {
    RunOutcome outcome;                               // the run's result, and what the worker knows of it
    SerialFailure portFailure = SerialFailure::None;  // why the port did not open, if it did not
    std::string portError;                            // ... in words, naming the port
    std::string firmwarePath;
    uint8_t deviceVariant = 0xFF;  // the last identity reply's variant, 0xFF before any
    ProgressReport progress;       // the last progress the worker reported
    // The signature verdict on the package the run read; nothing when it read none.
    std::optional<SignatureVerdict> signature{};
    // The package and its size, where the host holds it in memory (the page), read instead of
    // the file at firmwarePath. The start alone (header and table) names the variants; the
    // whole package counts the regions of a run that ran out of retries in a pause.
    std::span<const uint8_t> firmwareBytes{};
    uint64_t firmwareSize = 0;
    // What each line starts with: the program's name in a terminal, nothing in the page.
    std::string lead = "tolvane-flash: ";
};

// The lines to print for a failed run (each ending in a newline), or nothing when the result
// text says it all. `permissionHelp` is added after a port this user may not open.
std::string DescribeFailure(const FailureFacts& facts, const std::string& permissionHelp);
// The cause as one sentence for a record (a JSON `result`), without the lead, the help or the
// line feed; nothing when the result text says it all.
std::string FailureCause(FailureFacts facts);
// Every line of `text` with "PORT: " in front, so causes from several ports can be told apart.
std::string PrefixLines(const std::string& text, const std::string& port);

// The variants a package container holds sections for ("0x01, 0x03", "any" for 0xFF), or
// nothing when the file is not a container whose header checks pass (the worker then sends it
// as an image). From a file, or from the start of one of `fileSize` bytes.
std::string ContainerVariants(const std::string& path);
std::string ContainerVariants(std::span<const uint8_t> head, uint64_t fileSize);

}  // namespace tolvane::cli
