// kestrune-desktop losing its display while it starts: the X server ends at moments
// spread over the program's start-up (before the display is opened, while GTK opens
// it, while the window and its web view are made, during the tray set-up, and once
// the program runs). Each time the program ends in order: with its own exit code,
// never by a signal or by the window system's own end, its instance socket removed and
// no process it started left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include "crash_backtrace.h"
#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

// The live processes (zombies aside) whose environment holds `entry`: the program's
// descendants, which inherit it, wherever they were moved.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* item = readdir(proc)) {
    const pid_t pid = std::atoi(item->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') continue;
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < environ.size()) {
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(start, end - start, entry) == 0) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  closedir(proc);
  return found;
}

// Every instance socket left below `folder`.
std::vector<fs::path> sockets_below(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->path().filename() == "instance.sock") found.push_back(it->path());
  }
  return found;
}

struct Tally {
  int crashed = 0;        // ended by a signal after it met the loss
  int library_start = 0;  // ended by a signal in the libraries before any code of ours could act
  int hung = 0;           // still running long after the display went
  int window_system = 0;  // ended by GDK's or Xlib's own handler
  int other_code = 0;     // an exit code that is not the program's for this end
  int socket_left = 0;
  int child_left = 0;
  std::vector<std::string> problems;  // each trial's faults, for the test to report
};

// One start of `program` with the display going `delay` after it. Kills what it must;
// counts what went wrong and says it in the tally's problems.
void lose_the_display(const std::string& program, std::chrono::milliseconds delay, int trial, Tally& tally) {
  Home home("kestrune-display-loss");
  Session session;
  ASSERT_TRUE(session.start(home)) << read_file(home.dir / "session" / "session.log");
  const std::vector<pid_t> servers = session_processes(session.leader, "Xvfb");
  ASSERT_EQ(servers.size(), 1u);
  std::vector<std::string> env = home.env();
  env.insert(env.end(), session.env.begin(), session.env.end());
  const std::string marker = "KESTRUNE_DISPLAY_LOSS_TRIAL=" + std::to_string(getpid()) + "-" + std::to_string(trial);
  env.push_back(marker);
  const fs::path out = home.dir / "desktop.log";
  // In its home, so that a core it may leave is found there.
  const pid_t pid = spawn({program}, env, out.string(), home.dir, true);
  ASSERT_GT(pid, 0);
  // The moment is what each trial is about: the X server ends that long after the start.
  std::this_thread::sleep_for(delay);
  // Ended in turn by a request (the server closes its clients) and by a kill.
  ASSERT_EQ(kill(servers[0], trial % 2 == 0 ? SIGTERM : SIGKILL), 0);
  const int code = wait_exit(pid, 120s);
  const int library_ends_before = tally.library_start;
  const std::string said = read_file(out);
  const std::string trace = "display lost " + std::to_string(delay.count()) + " ms after the start; exit " +
                            std::to_string(code) + "; output:\n" + said;
  const auto fault = [&](const std::string& what) { tally.problems.push_back(what + "\n" + trace); };
  if (code < 0) {
    ++tally.hung;
    fault("still running");
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else if (code >= 128 && said.find("lost the connection to the display") == std::string::npos) {
    // The program's handler of a lost display never ran. Only the crashing thread's
    // backtrace can excuse that: a library meeting the closed connection inside its own
    // start (GDK's check of the display's GL, in Mesa), where no code of ours runs.
    const CrashVerdict verdict = judge_core(home.dir, program, KESTRUNE_SOURCE_DIR);
    if (verdict.librarys) {
      ++tally.library_start;
      std::printf("display lost %lld ms after the start: ended by signal %d %s\n%s\n",
                  static_cast<long long>(delay.count()), code - 128, verdict.why.c_str(), verdict.backtrace.c_str());
    } else {
      ++tally.crashed;
      fault("ended by signal " + std::to_string(code - 128) + " before its handler of a lost display ran, and " +
            "no backtrace shows a library's own start: " + verdict.why + "\n" + verdict.backtrace);
    }
  } else if (code >= 128) {
    ++tally.crashed;
    fault("ended by signal " + std::to_string(code - 128) + "\n" +
          judge_core(home.dir, program, KESTRUNE_SOURCE_DIR).backtrace);
  } else if (said.find("Gdk-Message") != std::string::npos || said.find("Fatal IO error") != std::string::npos ||
             said.find("X connection to") != std::string::npos ||
             (code == 1 && said.find("lost the connection to the display") == std::string::npos)) {
    // GDK's handler and Xlib's own end the process with 1 at once.
    ++tally.window_system;
    fault("ended by the window system's own handler");
  } else if (!(code == 1 && said.find("lost the connection to the display") != std::string::npos) &&
             !(code == 101 && said.find("Cannot open the display.") != std::string::npos)) {
    // A display lost once opened is an end (1); one gone before it could be opened is a
    // start-up that failed (101).
    ++tally.other_code;
    fault("not an end on a lost display");
  }
  if (!sockets_below(home.dir).empty() && tally.library_start == library_ends_before) {
    ++tally.socket_left;
    fault("the instance socket was left behind");
  }
  // The web engine's processes notice the program's end on their own connection.
  if (!wait_until([&] { return processes_with(marker).empty(); }, 60s)) {
    ++tally.child_left;
    fault("a process the program started outlived it");
    for (pid_t left : processes_with(marker)) kill(left, SIGKILL);
  }
}

// Cores for the reports, where the machine writes them; without them no crash can be
// excused, so the test says so and skips.
std::string allow_cores() {
  const struct rlimit cores {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &cores);
  Home probe("kestrune-core-probe");
  return why_no_cores_here(probe.dir);
}

const std::string kCrashingStandIn = std::string(KESTRUNE_BUILD_DIR) + "/tests/display-loss-crashing-stand-in";

TEST(DesktopLosingItsDisplay, EndsInOrderWheneverTheDisplayGoesDuringItsStart) {
  if (const std::string why = allow_cores(); !why.empty()) GTEST_SKIP() << why;
  Tally tally;
  constexpr int kTrials = 36;
  for (int trial = 0; trial < kTrials; ++trial) {
    // From 50 ms to about 3.2 s after the start.
    lose_the_display(kProgram, std::chrono::milliseconds(50 + trial * 90), trial, tally);
  }
  for (const std::string& problem : tally.problems) ADD_FAILURE() << problem;
  std::printf("%d trials: crashed %d (inside a library's own start %d), hung %d, ended by the window system %d, other code %d, socket left %d, "
              "child left %d\n",
              kTrials, tally.crashed, tally.library_start, tally.hung, tally.window_system, tally.other_code, tally.socket_left,
              tally.child_left);
}

// A program that crashes in its own code before it says anything is no library's crash:
// the trials fail it, whether or not a core is left to read.
TEST(DesktopLosingItsDisplay, ACrashInTheProgramsOwnCodeFailsTheTrial) {
  if (const std::string why = allow_cores(); !why.empty()) GTEST_SKIP() << why;
  for (const bool cores : {true, false}) {
    SCOPED_TRACE(cores ? "with a core" : "with no core");
    const struct rlimit limit {cores ? RLIM_INFINITY : 0, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &limit), 0);
    Tally tally;
    for (int trial = 0; trial < 2; ++trial) lose_the_display(kCrashingStandIn, 500ms, trial, tally);
    EXPECT_EQ(tally.library_start, 0);
    EXPECT_EQ(tally.crashed, 2);
    ASSERT_EQ(tally.problems.size(), 2u);
    for (const std::string& problem : tally.problems) {
      EXPECT_NE(problem.find(cores ? "a frame of the program's own code" : "no core was left"), std::string::npos)
          << problem;
    }
  }
}

// The verdicts on backtraces as gdb prints them: only a crashing thread in a library's own
// start under gtk_init_check, with nothing of ours above it, is the library's.
TEST(DesktopLosingItsDisplay, OnlyABacktraceInsideTheLibrarysStartExcusesACrash) {
  const std::string src = KESTRUNE_SOURCE_DIR;
  const std::string mesa =
      "#0  0x00007f1 in ?? () from /lib/x86_64-linux-gnu/libGLX_mesa.so.0\n"
      "#1  0x00007f2 in glXQueryExtensionsString () from /lib/x86_64-linux-gnu/libGLX_mesa.so.0\n"
      "#2  0x00007f3 in ?? () from /lib/x86_64-linux-gnu/libgdk-3.so.0\n"
      "#3  0x00007f4 in gdk_display_manager_open_display () from /lib/x86_64-linux-gnu/libgdk-3.so.0\n"
      "#4  0x00007f5 in gtk_init_check () from /lib/x86_64-linux-gnu/libgtk-3.so.0\n"
      "#5  0x00005a1 in kestrune::shell::App::open_display (this=0x1) at " + src + "/src/shell/app.cc:210\n"
      "#6  0x00005a2 in main (argc=1, argv=0x2) at " + src + "/src/main.cc:9\n";
  const struct {
    const char* name;
    std::string backtrace;
    bool librarys;
    const char* why;
  } cases[] = {
      {"Mesa's crash under gtk_init_check", mesa, true, "inside the library's own start"},
      {"Mesa's crash as gdb prints it with full file names",
       "#0  0x00007f59dcef6f64 in ?? () from /lib/x86_64-linux-gnu/libGLX_mesa.so.0\n"
       "#0  0x00007f59dcef6f64 in  () at /lib/x86_64-linux-gnu/libGLX_mesa.so.0\n"
       "#1  0x00007f59dcefce42 in  () at /lib/x86_64-linux-gnu/libGLX_mesa.so.0\n"
       "#3  0x00007f59e4ad0bcb in epoxy_glx_version () at /lib/x86_64-linux-gnu/libepoxy.so.0\n"
       "#4  0x00007f59e638f545 in  () at /lib/x86_64-linux-gnu/libgdk-3.so.0\n"
       "#9  0x00007f59e63315e7 in gdk_display_manager_open_display () at /lib/x86_64-linux-gnu/libgdk-3.so.0\n"
       "#10 0x00007f59e5c080f8 in gtk_init_check () at /lib/x86_64-linux-gnu/libgtk-3.so.0\n"
       "#11 0x00005601629c3d35 in kestrune::shell::ensure_gtk(kestrune::shell::AppCore&) (core=...) at " + src +
           "/src/shell/window.cc:325\n",
       true, "inside the library's own start"},
      {"a library's debugging information outside this tree",
       "#0  glx_check (d=0x1) at /build/mesa-1/src/glx/glxext.c:20\n"
       "#1  0x00007f5 in gtk_init_check () from /lib/x86_64-linux-gnu/libgtk-3.so.0\n"
       "#2  0x00005a2 in main () at " + src + "/src/main.cc:9\n",
       true, "inside the library's own start"},
      {"a crash in main, as gdb shows it with the C library's debugging information",
       "#0  __pthread_kill_implementation (threadid=<optimized out>, signo=signo@entry=11, no_tid=no_tid@entry=0) at "
       "./nptl/./nptl/pthread_kill.c:44\n"
       "#1  0x00007f64d2567f4f in __pthread_kill_internal (signo=11, threadid=<optimized out>) at "
       "./nptl/./nptl/pthread_kill.c:78\n"
       "#2  0x00007f64d2518fb2 in __GI_raise (sig=11) at ./signal/../sysdeps/posix/raise.c:26\n"
       "#3  0x000056464935b717 in main () at " + src + "/tests/e2e/shell/display_loss_crashing_stand_in.cc:6\n",
       false, "the program's own code"},
      {"a crash in main", "#0  main () at " + src + "/tests/e2e/shell/display_loss_crashing_stand_in.cc:7\n", false,
       "the program's own code"},
      {"a callback of ours under gtk_init_check",
       "#0  0x00007f1 in raise () from /lib/x86_64-linux-gnu/libc.so.6\n"
       "#1  0x00005a0 in kestrune::shell::on_x_error(_XDisplay*) (d=0x1) at " + src + "/src/shell/display_loss.cc:40\n"
       "#2  0x00007f3 in _XError () from /lib/x86_64-linux-gnu/libX11.so.6\n"
       "#3  0x00007f5 in gtk_init_check () from /lib/x86_64-linux-gnu/libgtk-3.so.0\n",
       false, "the program's own code"},
      {"a static function of this tree",
       "#0  0x00005a0 in on_error (d=0x1) at " + src + "/src/shell/display_loss.cc:40\n"
       "#1  0x00007f5 in gtk_init_check () from /lib/x86_64-linux-gnu/libgtk-3.so.0\n",
       false, "the program's own code"},
      {"a library crash elsewhere",
       "#0  0x00007f1 in g_main_context_dispatch () from /lib/x86_64-linux-gnu/libglib-2.0.so.0\n"
       "#1  0x00007f2 in gtk_main () from /lib/x86_64-linux-gnu/libgtk-3.so.0\n",
       false, "not in gtk_init_check"},
      {"an unplaceable frame", "#0  0x0000000 in ?? ()\n#1  0x00007f5 in gtk_init_check () from /lib/libgtk-3.so.0\n",
       false, "cannot be placed"},
      {"a signal handler's frame",
       "#0  0x00007f1 in raise () from /lib/x86_64-linux-gnu/libc.so.6\n#1  <signal handler called>\n"
       "#2  0x00007f5 in gtk_init_check () from /lib/libgtk-3.so.0\n",
       false, "cannot be placed"},
      {"no backtrace", "No stack.\n", false, "no backtrace"},
      {"nothing", "", false, "no backtrace"},
  };
  for (const auto& c : cases) {
    const CrashVerdict verdict = judge_backtrace(c.backtrace, src);
    EXPECT_EQ(verdict.librarys, c.librarys) << c.name << ": " << verdict.why;
    EXPECT_NE(verdict.why.find(c.why), std::string::npos) << c.name << ": " << verdict.why;
  }
}

}  // namespace
