#pragma once

// Removal through the program's own uninstaller (the check that a staged update
// installer is not running, `inspect_retained_installer`, is in installer_run.h).

#include <filesystem>

#include "common/result.h"
#include "install/service/installer_run.h"

namespace kestrune::install {

// Starts `uninstall.exe` beside the running program, without arguments and with its
// standard streams on the null device, for the user to follow; never waits for it.
// Refused while an update or a sensor operation holds `updater.lock` or
// `operation.lock`, or while the retained installer runs; both locks are free again
// when it returns. The caller ends the program after success.
Status run_windows_uninstaller();

// The same for a given program path and update directory.
Status run_windows_uninstaller_at(const std::filesystem::path& executable, const std::filesystem::path& update_folder);

}  // namespace kestrune::install
