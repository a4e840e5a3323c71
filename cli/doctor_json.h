// tolvane-flash doctor --json: the doctor's findings as one JSON object, for scripts and
// fleet tools; the same facts and advice as the text report (docs/doctor.md lists the fields).
#pragma once

#include <string>

#include "cli/doctor.h"

namespace tolvane::cli {

// One line: the object and a newline.
std::string DoctorReportJson(const DoctorFacts& facts);

}  // namespace tolvane::cli
