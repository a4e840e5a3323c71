// The steps tolvane-flash takes before it updates anything. Each returns the exit status when
// the run ends there, and nothing when it goes on.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/flash_arguments.h"
#include "cli/package_trust.h"
#include "cli/station/file_digest.h"
#include "cli/station/record_log.h"
#include "cli/station/station.h"
#include "cli/station/unit_record.h"

namespace tolvane::cli {

// The line after a usage error.
inline constexpr char USAGE_POINTER[] = "Run 'tolvane-flash --help' for the options.";

// The reason and the usage text on standard error; EXIT_USAGE.
int UsageError(const std::string& reason, PortNaming naming);

// --version, --help, --list and doctor: answered without updating anything.
std::optional<int> AnswerWithoutUpdating(const FlashArguments& arguments, PortNaming naming);

// The ports named on the command line, in the order given. A port argument that names no
// port, or a port named twice, is a usage error, whatever the file.
std::optional<int> NamedTargets(const FlashArguments& arguments, PortNaming naming, std::vector<Target>& targets);

// Reads the package once into `package` (its bytes, size and SHA-256): a file that cannot be
// read as a package (not a regular file, larger than a package may be, unreadable) ends the
// run with the reason; so does one that (with --sha256) is not the package wanted.
std::optional<int> ReadPackage(const FlashArguments& arguments, FILE* human, std::optional<FirmwarePackage>& package);

// The record log of --log, opened for appending; nothing in `log` without --log.
std::optional<int> OpenLog(const FlashArguments& arguments, std::unique_ptr<RecordLog>& log);

// Ends the run, before any port is looked up or opened, when the package's signature does not
// hold (or is required and missing); otherwise says what it is and lets the run go on.
std::optional<int> RefuseUntrustedPackage(const PackageTrust& trust, const FlashArguments& arguments,
                                          UnitRecord& record, FILE* human);

// The ports to update besides those named: found by --serial, or the maker's ports for a
// flasher given none; each with what tells its device apart, for the record.
std::optional<int> ChooseTargets(const FlashArguments& arguments, PortNaming naming, bool recordActive, FILE* human,
                                 std::vector<Target>& targets);

}  // namespace tolvane::cli
