// Reading a package file for a native front end: the file once, then the signature file beside it.
#include "update/firmware_package.h"
#include "update/package_file.h"
#include "update/signature/trust_store.h"

namespace tolvane {

FirmwarePackageRead ReadFirmwarePackageBytes(const std::string& path) {
    FirmwarePackageRead read;
    PackageFileRead file = ReadPackageFile(path);
    if (file.code != UPDATE_SUCCESS) {
        read.code = file.code;
        read.reason = std::move(file.reason);
        return read;
    }
    read.package = FirmwarePackage::FromBytes(path, std::move(file.bytes), read.code, read.reason);
    return read;
}

FirmwarePackageRead ReadFirmwarePackage(const std::string& path, const SignaturePolicy& policy) {
    FirmwarePackageRead read = ReadFirmwarePackageBytes(path);
    if (read.package) read.package = read.package->Judged(ReadSignatureBeside(path), policy);
    return read;
}

}  // namespace tolvane
