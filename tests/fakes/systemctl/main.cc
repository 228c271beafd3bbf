// fake-systemctl: stands in for `systemctl --user` in a tools root.
//
// Every call is appended as one JSON line {"argv": [...]} to `calls.jsonl` in the
// folder named by KESTRUNE_FAKE_SYSTEMCTL_DIR, which also keeps the manager's state:
// a file `enabled/<unit>` for every enabled unit. Understood (after `--user`):
//   daemon-reload                    succeeds
//   enable [--now] UNIT              needs UNIT's file in the user unit folder
//   disable [--now] UNIT, stop UNIT  succeed, also for units without a file
//   is-enabled UNIT                  prints enabled or disabled (exit 0 or 1)
//   start UNIT.service               runs the unit like the manager would: the
//                                    program and arguments of ExecStart= in
//                                    WorkingDirectory=, with the assignments of
//                                    Environment= added, and exits with its code.
//                                    Like the manager it drops the blanks that end
//                                    a setting.
// The user unit folder is $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
// A verb listed in KESTRUNE_FAKE_SYSTEMCTL_FAIL (blank-separated) fails with exit 1.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

fs::path unit_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "systemd/user";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".config/systemd/user";
}

bool listed_as_failing(const std::string& verb) {
  const char* failing = std::getenv("KESTRUNE_FAKE_SYSTEMCTL_FAIL");
  std::istringstream words(failing ? failing : "");
  for (std::string word; words >> word;) {
    if (word == verb) return true;
  }
  return false;
}

// ExecStart's words: a double-quoted word may hold blanks; \" and \\ are escapes.
std::vector<std::string> split_command(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::string word;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ') word += text[i++];
    }
    words.push_back(word);
  }
  return words;
}

int start_unit(const fs::path& unit) {
  std::ifstream in(unit);
  if (!in) {
    std::fprintf(stderr, "Unit %s not found.\n", unit.filename().c_str());
    return 5;
  }
  std::string exec;
  std::string folder = "/";
  std::vector<std::string> assignments;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.starts_with("ExecStart=")) exec = line.substr(10);
    if (line.starts_with("WorkingDirectory=")) folder = line.substr(17);
    if (line.starts_with("Environment=")) {
      for (const auto& word : split_command(line.substr(12))) assignments.push_back(word);
    }
  }
  std::vector<std::string> words = split_command(exec);
  if (words.empty()) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& assignment : assignments) ::putenv(assignment.data());
    if (::chdir(folder.c_str()) != 0) ::_exit(200);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(203);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("KESTRUNE_FAKE_SYSTEMCTL_DIR");
  if (dir_env == nullptr) {
    std::fputs("fake-systemctl: KESTRUNE_FAKE_SYSTEMCTL_DIR is not set\n", stderr);
    return 1;
  }
  const fs::path dir = dir_env;
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log(dir / "calls.jsonl", std::ios::app);
    log << nlohmann::json{{"argv", args}}.dump() << "\n";
  }
  if (args.empty() || args[0] != "--user") return 1;
  args.erase(args.begin());
  if (args.empty()) return 1;
  const std::string verb = args[0];
  if (listed_as_failing(verb)) return 1;
  std::vector<std::string> units;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) units.push_back(args[i]);
  }
  const fs::path enabled = dir / "enabled";
  fs::create_directories(enabled);

  if (verb == "daemon-reload") return 0;
  if (verb == "stop") return 0;
  if (verb == "enable" || verb == "disable") {
    for (const auto& unit : units) {
      if (verb == "enable") {
        if (!fs::exists(unit_folder() / unit)) {
          std::fprintf(stderr, "Failed to enable unit: Unit file %s does not exist.\n", unit.c_str());
          return 1;
        }
        std::ofstream(enabled / unit).put('\n');
      } else {
        fs::remove(enabled / unit);
      }
    }
    return units.empty() ? 1 : 0;
  }
  if (verb == "is-enabled" && units.size() == 1) {
    const bool on = fs::exists(enabled / units[0]);
    std::puts(on ? "enabled" : "disabled");
    return on ? 0 : 1;
  }
  if (verb == "start" && units.size() == 1) return start_unit(unit_folder() / units[0]);
  std::fprintf(stderr, "fake-systemctl: unsupported call\n");
  return 1;
}
