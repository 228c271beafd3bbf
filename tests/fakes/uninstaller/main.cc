// fake-uninstaller: stands in for the older program's own uninstaller.
//
// Usage: fake-uninstaller /S /UPDATE _?=<program folder>. Every run first appends
// {"argv": [...], "pid": n} to the file named by KESTRUNE_FAKE_UNINSTALLER_LOG, when
// set. KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR says what it does:
//   success            (default) removes `kestrune-desktop`, `runtime`, `uninstall.exe`
//                      and everything in `sensor` but `_internal/kestrune-*.dist-info`
//                      folders; exit 0
//   exit:N             removes nothing; exits with N
//   hang               removes nothing and never ends
//   crash              removes the program only, then dies by SIGABRT
//   keep-uninstaller   as success, but leaves `uninstall.exe`
//   keep-sensor-file   as success, but leaves `sensor/kestrune.exe`
// Anything but the three arguments exits with 3 and removes nothing.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

bool is_metadata(const fs::path& entry, const fs::path& sensor) {
  const fs::path relative = entry.lexically_relative(sensor);
  auto part = relative.begin();
  if (part == relative.end() || *part != "_internal") return false;
  if (++part == relative.end()) return true;  // `_internal` itself
  const std::string name = part->string();
  return name.size() >= 20 && name.starts_with("kestrune-") && name.ends_with(".dist-info");
}

// Removes what is not package metadata below `sensor`, keeping `kept`.
void clear_sensor(const fs::path& sensor, const fs::path& kept) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(sensor, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (is_metadata(it->path(), sensor)) continue;
    if (it->path() == kept) continue;
    if (it->is_directory() && kept.string().starts_with(it->path().string() + "/")) continue;
    doomed.push_back(it->path());
    if (it->is_directory()) it.disable_recursion_pending();
  }
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
  if (fs::is_directory(sensor / "_internal") && fs::is_empty(sensor / "_internal", ec)) fs::remove(sensor / "_internal", ec);
  if (fs::is_empty(sensor, ec)) fs::remove(sensor, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("KESTRUNE_FAKE_UNINSTALLER_LOG")) {
    std::ofstream(log, std::ios::app) << nlohmann::json{{"argv", std::vector<std::string>(argv + 1, argv + argc)},
                                                        {"pid", ::getpid()}}.dump()
                                      << "\n";
  }
  if (argc != 4 || std::string_view(argv[1]) != "/S" || std::string_view(argv[2]) != "/UPDATE" ||
      !std::string_view(argv[3]).starts_with("_?=")) {
    return 3;
  }
  const fs::path folder = std::string_view(argv[3]).substr(3);
  const char* setting = std::getenv("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR");
  const std::string behaviour = setting != nullptr && *setting != '\0' ? setting : "success";
  if (behaviour.starts_with("exit:")) return std::atoi(behaviour.c_str() + 5);
  if (behaviour == "hang") {
    for (;;) ::pause();
  }
  std::error_code ec;
  fs::remove(folder / "kestrune-desktop", ec);
  if (behaviour == "crash") {
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
  }
  fs::remove_all(folder / "runtime", ec);
  if (behaviour != "keep-uninstaller") fs::remove(folder / "uninstall.exe", ec);
  const fs::path kept = behaviour == "keep-sensor-file" ? folder / "sensor" / "kestrune.exe" : fs::path();
  if (fs::exists(folder / "sensor", ec)) clear_sensor(folder / "sensor", kept);
  return 0;
}
