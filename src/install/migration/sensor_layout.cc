/*
 * Runs an installed program's sensor as the layout helper after proving it: links are rejected,
 * its signature is checked, and the build read from the checked copy must equal the expected one.
 * The child runs from that copy's descriptor with only stdout piped, and its exit code alone
 * decides the result.
 */
#include "install/migration/sensor_layout.h"

#include <string>

#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "install/service/sensor_build_info.h"
#include "install/storage/update_dir.h"
#include "os/child_runner.h"
#include "os/process.h"
#include "update/records.h"

namespace kestrune::install {

Status run_layout_helper(const std::filesystem::path& executable, const nlohmann::json& expected, bool check,
                         const UpdateScriptHost& host, const LayoutHelperLimits& limits) {
  if (auto links = reject_linked_path(executable); !links) return links;
  // The build is asked of, and the helper started from, the copy whose signature was checked.
  auto helper = check_program(executable, host);
  if (!helper) return std::unexpected(helper.error());
  // A build that differs from `expected` stops the run before anything is started.
  if (!update::json_equal(read_sensor_build_info(executable, helper->copy.get()), expected)) {
    return fail(std::string(kHelperDiffersText));
  }
  auto local = local_app_data_dir();
  if (!local) return std::unexpected(local.error());

  os::SpawnOptions options;
  options.program = executable.string();
  options.program_fd = helper->copy.get();
  options.args = {"windows-layout-migrate"};
  if (check) options.args.emplace_back("--check");
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  // LOCALAPPDATA comes from local_app_data_dir, so the helper works on the account's data folder.
  options.set_env = {{"LOCALAPPDATA", local->string()}};
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartDataMigrationText));
  // The output is read only to keep the helper from blocking; it means nothing here.
  auto output = os::collect_child_output(*child, limits.time, limits.output_cap);
  // A failure to collect the output, such as going over the time limit or the output cap, is
  // returned as it is.
  if (!output) return std::unexpected(output.error());
  if (output->exit_code == 0) return {};
  // A nonzero exit gives one message in check mode and another in earnest.
  return fail(std::string(check ? kCheckRefusedText : kDataMigrationUnfinishedText));
}

}  // namespace kestrune::install
