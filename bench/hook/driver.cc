// hook-bench RUNS INPUT -- NAME COMMAND... [-- NAME COMMAND...]...
//
// Starts every command RUNS times (after a few warm-up runs), the commands taking turns,
// each with INPUT on standard input and its output discarded, and prints the median wall
// time of each from start to exit, one "NAME MEDIAN_MS" line per command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> args;
  std::vector<double> times;
};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double run_once(const Command& c, const char* input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = c.args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  double start = now_ms();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = now_ms() - start;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", c.name.c_str());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: hook-bench RUNS INPUT -- NAME COMMAND... [-- NAME COMMAND...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  const char* input = argv[2];
  std::vector<Command> commands;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.push_back({});
      if (i + 1 < argc) commands.back().name = argv[++i];
    } else if (!commands.empty()) {
      commands.back().args.push_back(argv[i]);
    }
  }
  for (int warm = 0; warm < 10; ++warm)
    for (auto& c : commands) run_once(c, input);
  for (int r = 0; r < runs; ++r)
    for (auto& c : commands) c.times.push_back(run_once(c, input));
  for (auto& c : commands) {
    std::sort(c.times.begin(), c.times.end());
    size_t n = c.times.size();
    double median = n % 2 ? c.times[n / 2] : (c.times[n / 2 - 1] + c.times[n / 2]) / 2;
    std::printf("%s %.4f\n", c.name.c_str(), median);
  }
}
