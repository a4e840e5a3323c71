// The checks behind `tolvane-mkimage info`: whether a file is a valid image or a valid QNUPG
// container, with a description of what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/device/image_format.h"

namespace tolvane::tools {

inline constexpr size_t REGION_HEADER_SIZE = 256;

struct FirmwareFileReport {
    std::vector<std::string> lines;  // a line per container section and per region found
    std::string problem;             // the first fault found; empty when the file is valid
    // What is valid but cannot be sent as it is: an image of more regions than one update sends.
    std::vector<std::string> warnings;

    bool Valid() const { return problem.empty(); }
};

// An image is valid when it holds at least one region, its regions fill it exactly, and each
// region's data matches the MD5 in its header. A file that starts with the container tag is
// judged as a container: its header checks pass, its table and sections fill the file, and
// every section is a valid image. A valid image of more than MAX_REGIONS_PER_UPDATE regions is
// warned of, and so is each such section; one of exactly that many gets a line saying it
// leaves no room for a resend.
FirmwareFileReport CheckFirmwareFile(const Bytes& file);

}  // namespace tolvane::tools
