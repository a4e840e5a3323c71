// Who may change a file or folder on Windows, judged on its security descriptor: what an
// installed keys folder, its key files and the folders above it must show to be trusted.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tolvane {

// What a judged object is to the trust root.
enum class MachineHold {
    // The keys folder or a key file: nobody but the machine may change it at all.
    Itself,
    // A folder above the keys folder: others may add to it (as every user may to C:\), but
    // not take away, rename or replace what is in it, nor change who may.
    Above,
};

// Whether only the machine (the Administrators, SYSTEM, TrustedInstaller) can change what
// `descriptor` (owner and access list) describes: it owns it, and no allowing entry gives
// anyone else a right that matters for `hold`. False, with the reason in `error`.
bool OnlyMachineChanges(PSECURITY_DESCRIPTOR descriptor, MachineHold hold, std::string& error);

// The folders above `folder`, nearest first, up to and including its volume's root
// ("C:\Program Files\Tolvane\keys": "C:\Program Files\Tolvane", "C:\Program Files", "C:\").
std::vector<std::string> FoldersAbove(const std::string& folder);

}  // namespace tolvane
