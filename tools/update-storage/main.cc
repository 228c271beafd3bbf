// update-storage: a developer's look at the private update storage.
//
//   update-storage status       prints the chosen update directory
//   update-storage lock <name>  takes the lock file <name> in it and holds it until
//                               the process is killed
//   update-storage op OPERATION PATH [--directory D] [--previous-directory P]
//                     [--tools-root R]
//                               runs one operation of the update script as the
//                               program would and prints its outcome; the script's
//                               own failure text is shown on standard error too
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/storage/locks.h"
#include "install/storage/update_dir.h"
#include "install/script/update_script.h"
#include "os/end_signals.h"

namespace {

int usage() {
  std::fputs(
      "usage: update-storage status | update-storage lock <name> |\n"
      "       update-storage op OPERATION PATH [--directory D] [--previous-directory P] [--tools-root R]\n",
      stderr);
  return 2;
}

int report_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int run_operation(int argc, char** argv) {
  using namespace kestrune::install;
  if (argc < 4) return usage();
  nlohmann::json input = nlohmann::json::object();
  input["operation"] = argv[2];
  input["path"] = argv[3];
  UpdateScriptHost host;
  host.show_script_errors = true;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    if (option == "--directory") {
      input["directory"] = argv[i + 1];
    } else if (option == "--previous-directory") {
      input["previous_directory"] = argv[i + 1];
    } else if (option == "--tools-root") {
      host.tools_root = argv[i + 1];
    } else {
      return usage();
    }
  }
  // The signature operation judges an open file: the one the path names now.
  auto outcome = input["operation"] == "signature" ? run_update_operation("signature", argv[3], host)
                                                   : run_update_script(input, host);
  if (!outcome) return report_failure(outcome.error());
  std::printf("The update %s operation succeeded.\n", argv[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune::install;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "status" && argc == 2) {
    auto dir = update_dir();
    if (!dir) return report_failure(dir.error());
    std::printf("%s\n", dir->c_str());
    return 0;
  }
  if (command == "lock" && argc == 3 && plain_file_name(argv[2])) {
    auto dir = update_dir();
    if (!dir) return report_failure(dir.error());
    auto lock = open_lock_file(*dir, argv[2]);
    if (!lock) return report_failure(lock.error());
    std::printf("Holding %s in %s until stopped.\n", argv[2], dir->c_str());
    std::fflush(stdout);
    for (;;) pause();
  }
  if (command == "op") {
    // An end signal ends the operation with the tool: its script and scratch folder too.
    const kestrune::os::ExitOnEndSignal ends_on_signal;
    return run_operation(argc, argv);
  }
  return usage();
}
