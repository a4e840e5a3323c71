// tolvane-mkimage catalogue: the maker's side of the release catalogue. A catalogue is a folder
// (N.root.json, catalogue.json, the packages and their .sig files) that any static host, file
// share or USB stick serves. Each subcommand takes the arguments after "catalogue SUBCOMMAND"
// and returns the program's exit status.
#pragma once

#include <string>
#include <vector>

namespace tolvane::tools {

int CatalogueCommand(const std::vector<std::string>& args);

}  // namespace tolvane::tools
