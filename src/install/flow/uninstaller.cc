/*
 * Starts the uninstaller beside the running program only when no update work is under way.
 * run_windows_uninstaller resolves the program path and update folder for
 * run_windows_uninstaller_at, which checks the uninstaller, takes updater.lock and operation.lock,
 * refuses while the retained installer runs, then spawns without waiting.
 */
#include "install/flow/uninstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/storage/locks.h"
#include "install/storage/update_dir.h"
#include "os/paths.h"
#include "os/process.h"

namespace kestrune::install {

namespace fs = std::filesystem;

Status run_windows_uninstaller_at(const fs::path& executable, const fs::path& update_folder) {
  const fs::path uninstaller = executable.parent_path() / "uninstall.exe";
  // Checked before ::stat, which follows links and would accept a link to a plain file.
  if (auto linked = reject_linked_path(uninstaller); !linked) return linked;
  struct stat st {};
  if (::stat(uninstaller.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The Windows uninstaller is missing. Reinstall Kestrune, then try again.");
  }
  // Both lock values live until return, so the spawn happens while they are held and they are let
  // go afterwards.
  auto updater = open_lock_file(update_folder, kUpdaterLock);
  if (!updater) return fail(updater.error());
  auto operation = open_lock_file(update_folder, kOperationLock);
  if (!operation) return fail(operation.error());
  if (auto idle = inspect_retained_installer(update_folder / "installer.exe"); !idle) return idle;

  os::SpawnOptions options;
  options.program = uninstaller.string();
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Null;
  options.stderr_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  if (!child) return fail("Cannot open the Windows uninstaller. Try again or use Windows Settings > Apps.");
  return {};
}

Status run_windows_uninstaller() {
  auto executable = os::current_exe();
  if (!executable) return fail("Cannot locate Kestrune.");
  auto folder = update_dir();
  if (!folder) return fail(folder.error());
  return run_windows_uninstaller_at(*executable, *folder);
}

}  // namespace kestrune::install
