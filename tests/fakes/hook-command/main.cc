// A stand-in for a managed hook command.
//
// Scripted through its environment (which it inherits from the hook):
//   HOOK_COMMAND_RECORD  folder for the records: argv and env (NUL-terminated entries),
//                        fds (its open descriptors, NUL-terminated numbers), stdin (the
//                        bytes it read), sigign (the mask of the signals it was handed
//                        ignored, in hexadecimal as the kernel shows it)
//   HOOK_COMMAND_OUTPUT  file whose bytes are printed unchanged on standard output
//   HOOK_COMMAND_FLOOD   print this many bytes of 'x' after the output
//   HOOK_COMMAND_SLEEP_MS wait this long before exiting
//   HOOK_COMMAND_EXIT    exit code (0)
// Anything it prints on standard error must never reach the agent.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool write_all(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(1, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::fputs("hook-command: this goes to standard error\n", stderr);
  if (const char* dir = std::getenv("HOOK_COMMAND_RECORD")) {
    std::string args, env;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + '\0';
    for (char** e = environ; *e; ++e) env += std::string(*e) + '\0';
    std::string input;
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) input.append(buf, static_cast<size_t>(n));
    std::string fds;
    if (DIR* listing = opendir("/proc/self/fd")) {
      for (dirent* entry; (entry = readdir(listing)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(dirfd(listing))) continue;
        fds += name + '\0';
      }
      closedir(listing);
    }
    std::ifstream status("/proc/self/status");
    std::string sigign;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) sigign = line.substr(line.find_first_not_of(" \t", 7));
    }
    write_file(std::string(dir) + "/sigign", sigign);
    write_file(std::string(dir) + "/fds", fds);
    write_file(std::string(dir) + "/argv", args);
    write_file(std::string(dir) + "/env", env);
    write_file(std::string(dir) + "/stdin", input);
  }
  if (const char* path = std::getenv("HOOK_COMMAND_OUTPUT")) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!write_all(ss.str())) return 3;
  }
  if (const char* flood = std::getenv("HOOK_COMMAND_FLOOD")) {
    std::string block(65536, 'x');
    for (long left = std::atol(flood); left > 0; left -= static_cast<long>(block.size())) {
      if (!write_all(block.substr(0, static_cast<size_t>(std::min<long>(left, static_cast<long>(block.size())))))) return 3;
    }
  }
  if (const char* ms = std::getenv("HOOK_COMMAND_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  const char* code = std::getenv("HOOK_COMMAND_EXIT");
  return code ? std::atoi(code) : 0;
}
