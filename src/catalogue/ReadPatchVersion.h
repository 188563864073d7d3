#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace qm {

// Reads the first line of appDir + "patch.ver", shows "Patch " + that line through
// setHeaderText, then converts it into patchVersion. A missing or unreadable file throws
// EInOutError ("File not found", "Access denied", ...); an invalid number throws EConvertError
// after the header is set, leaving patchVersion unchanged.
void ReadPatchVersion(const QString& appDir,
                      const std::function<void(const QString&)>& setHeaderText,
                      int32_t& patchVersion);

}  // namespace qm
