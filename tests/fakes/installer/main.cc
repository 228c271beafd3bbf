// fake-installer: stands in for the desktop program's signed installer.
//
// Packing (the maker's build step, run by tests):
//   fake-installer --pack OUT --program P --sensor S [--behaviour B] [--exit N]
// writes OUT: this program followed by a payload of P (installed as
// `kestrune-desktop`), S (installed as `runtime/kestrune.exe`) and P's build
// information (`build.json`, from `P --update-build-info`). Behaviours:
//   success   installs build.json, the program and the sensor; exit 0 (default)
//   exit      installs nothing; exits with N
//   hang      installs nothing and never ends
//   crash     installs build.json and half of the program, then dies by SIGABRT
//   gate      waits until the file named by KESTRUNE_FAKE_INSTALLER_GATE exists, then
//             installs as `success` does (a test holds the installer mid-run)
//   service   installs as `success` does and leaves a process running, as an installer
//             that starts a service does (see below); exit 0
//   service-exit  leaves a process running, installs nothing; exits with N (2 when N is 0)
//   relaunch  installs as `success` does and leaves a process running that, once the
//             file `relaunch` exists in the linger folder, starts the installed program
//             without arguments, as installers relaunch the app when they are done
// A process left running is a child of the installer that keeps everything it
// inherited. With KESTRUNE_FAKE_INSTALLER_LINGER naming a folder, it appends its pid to
// `lingering.pid` there and runs until the file `end` exists there; a relaunch writes
// the program's standard output and error to `relaunch.out` and then its exit code to
// `relaunch.code`. Without the variable no process is left.
// The installer may be signed afterwards (the signature block follows the payload).
//
// Installing: OUT /S /UPDATE /D=<app folder>. Every run appends {"argv": [...],
// "pid": n} to the file named by KESTRUNE_FAKE_INSTALLER_LOG, when set, before it
// does anything else.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "KESTRUNE-FAKE-PAYLOAD\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the ELF image of this program ends: its section header table comes last.
std::size_t elf_size(const std::string& image) {
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) return image.size();
  std::memcpy(&header, image.data(), sizeof header);
  return header.e_shoff + static_cast<std::size_t>(header.e_shnum) * header.e_shentsize;
}

// What `program --update-build-info` prints (the program started directly, without a
// shell).
std::string build_info_of(const fs::path& program) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  const std::string path = program.string();
  char* args[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--update-build-info"), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string text;
  if (error == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe_ends[0]);
  return text;
}

int pack(int argc, char** argv) {
  fs::path out, program, sensor;
  std::string behaviour = "success";
  int exit_code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pack") out = argv[i + 1];
    else if (option == "--program") program = argv[i + 1];
    else if (option == "--sensor") sensor = argv[i + 1];
    else if (option == "--behaviour") behaviour = argv[i + 1];
    else if (option == "--exit") exit_code = std::atoi(argv[i + 1]);
    else return 2;
  }
  if (out.empty() || program.empty() || sensor.empty()) return 2;
  const std::string self = read_all("/proc/self/exe");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"build.json", build_info_of(program)},
      {"kestrune-desktop", read_all(program)},
      {"runtime/kestrune.exe", read_all(sensor)},
  };
  nlohmann::json header = {{"behaviour", behaviour}, {"exit", exit_code}, {"files", nlohmann::json::array()}};
  for (const auto& [name, bytes] : files) header["files"].push_back({{"name", name}, {"size", bytes.size()}});
  std::ofstream target(out, std::ios::binary | std::ios::trunc);
  target << self.substr(0, elf_size(self)) << kMagic << header.dump() << "\n";
  for (const auto& file : files) target << file.second;
  target.close();
  ::chmod(out.c_str(), 0755);
  return target ? 0 : 1;
}

// Writes a file through a temporary name and a rename, as installers replace
// programs that may be running.
bool install_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::create_directories(target.parent_path());
  const fs::path temporary = target.string() + ".installing";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  ::chmod(temporary.c_str(), mode);
  return ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Leaves a child running that keeps every descriptor and lock the installer inherited.
void leave_process_running(const fs::path& app_folder, bool relaunch) {
  const char* setting = std::getenv("KESTRUNE_FAKE_INSTALLER_LINGER");
  if (setting == nullptr || *setting == '\0') return;
  const fs::path folder = setting;
  const pid_t child = ::fork();
  if (child != 0) return;
  std::ofstream(folder / "lingering.pid", std::ios::app) << ::getpid() << "\n";
  bool relaunched = !relaunch;
  for (int waited = 0; !fs::exists(folder / "end") && waited < 60000; ++waited) {
    if (!relaunched && fs::exists(folder / "relaunch")) {
      relaunched = true;
      const fs::path output = folder / "relaunch.out";
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
      const std::string program = (app_folder / "kestrune-desktop").string();
      char* args[] = {const_cast<char*>(program.c_str()), nullptr};
      pid_t pid = 0;
      int status = 0;
      if (::posix_spawn(&pid, args[0], &actions, nullptr, args, environ) == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        status = 127 << 8;
      }
      ::posix_spawn_file_actions_destroy(&actions);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::ofstream(folder / "relaunch.code.tmp") << code << "\n";
      fs::rename(folder / "relaunch.code.tmp", folder / "relaunch.code");
    }
    ::usleep(10000);
  }
  ::_exit(0);
}

int install(int argc, char** argv) {
  if (const char* log = std::getenv("KESTRUNE_FAKE_INSTALLER_LOG")) {
    std::ofstream(log, std::ios::app) << nlohmann::json{{"argv", std::vector<std::string>(argv + 1, argv + argc)},
                                                        {"pid", ::getpid()}}.dump()
                                      << "\n";
  }
  if (argc != 4 || std::string(argv[1]) != "/S" || std::string(argv[2]) != "/UPDATE" ||
      std::string_view(argv[3]).substr(0, 3) != "/D=") {
    return 3;
  }
  const fs::path folder = std::string(argv[3]).substr(3);
  const std::string self = read_all("/proc/self/exe");
  std::size_t at = elf_size(self);
  if (self.compare(at, kMagic.size(), kMagic) != 0) return 4;
  at += kMagic.size();
  const std::size_t line_end = self.find('\n', at);
  const auto header = nlohmann::json::parse(self.substr(at, line_end - at), nullptr, false);
  if (header.is_discarded()) return 4;
  at = line_end + 1;

  const std::string behaviour = header.value("behaviour", "success");
  if (behaviour == "exit") return header.value("exit", 1);
  if (behaviour == "service" || behaviour == "service-exit" || behaviour == "relaunch") {
    leave_process_running(folder, behaviour == "relaunch");
    if (behaviour == "service-exit") return header.value("exit", 0) != 0 ? header.value("exit", 0) : 2;
  }
  if (behaviour == "hang") {
    for (;;) ::pause();
  }
  if (behaviour == "gate") {
    const char* gate = std::getenv("KESTRUNE_FAKE_INSTALLER_GATE");
    while (gate == nullptr || !fs::exists(gate)) ::usleep(10000);
  }
  for (const auto& file : header["files"]) {
    const std::string name = file["name"];
    const std::size_t size = file["size"];
    std::string_view bytes(self.data() + at, size);
    at += size;
    const bool program = name != "build.json";
    if (behaviour == "crash" && name == "kestrune-desktop") {
      install_file(folder / name, bytes.substr(0, size / 2), 0755);
      ::abort();
    }
    if (!install_file(folder / name, bytes, program ? 0755 : 0644)) return 5;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--pack") return pack(argc, argv);
  return install(argc, argv);
}
