#pragma once

// Whose crash a core shows. A program that ends by a signal before its own handler of a
// lost display could act is excused only where its backtrace proves the crash was the
// library's: the crashing thread inside the library's own start under `gtk_init_check`
// (Mesa's check of the display's GL is the known case), with no frame of ours between the
// crash and that call. No core, no backtrace or a frame that cannot be placed is no proof.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace desktop_e2e {

struct CrashVerdict {
  bool librarys = false;  // proven to be the library's own crash during its start
  std::string why;        // what decided, for the report
  std::string backtrace;  // the crashing thread's backtrace, where one could be had
};

enum class FrameOwner { Ours, Library, Unknown };

// Whose code a line of gdb's `bt` is in. Ours: a function of the program's namespace or
// `main`, or a source file of this tree; the library's: a frame in a shared object, or in
// a source file outside this tree.
inline FrameOwner owner_of_frame(const std::string& frame, const std::filesystem::path& source_dir) {
  // "#3  0x00007f... in name (args) from /lib/…" or "#0  name (args) at file:line".
  std::string rest = frame.substr(frame.find(' ') == std::string::npos ? frame.size() : frame.find(' '));
  rest.erase(0, rest.find_first_not_of(' '));
  if (rest.starts_with("0x")) {
    const auto in = rest.find(" in ");
    rest = in == std::string::npos ? std::string() : rest.substr(in + 4);
  }
  const std::string name = rest.substr(0, rest.find(" ("));
  if (name.starts_with("kestrune::") || name == "main") return FrameOwner::Ours;
  const auto at = rest.rfind(") at ");
  if (at != std::string::npos) {
    std::string file = rest.substr(at + 5);
    file = file.substr(0, file.rfind(':'));
    // gdb names files in full (filename-display absolute) where it knows where they were
    // built; the system's libraries are built with their folders mapped to relative ones.
    const std::filesystem::path path = file;
    if (path.is_relative()) return FrameOwner::Library;
    const std::string resolved = path.lexically_normal().string();
    const std::string tree = source_dir.lexically_normal().string() + "/";
    return resolved.starts_with(tree) ? FrameOwner::Ours : FrameOwner::Library;
  }
  if (rest.find(") from /") != std::string::npos) return FrameOwner::Library;
  return FrameOwner::Unknown;  // "?? ()", "<signal handler called>", a line not understood
}

// The verdict on the backtrace of the crashing thread (gdb's `bt` of a core).
inline CrashVerdict judge_backtrace(const std::string& backtrace, const std::filesystem::path& source_dir) {
  CrashVerdict verdict{.librarys = false, .why = {}, .backtrace = backtrace};
  std::vector<std::string> frames;
  std::istringstream lines(backtrace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) frames.push_back(line);
  }
  if (frames.empty()) {
    verdict.why = "no backtrace";
    return verdict;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameOwner owner = owner_of_frame(frames[i], source_dir);
    const bool init = frames[i].find(" gtk_init_check (") != std::string::npos;
    if (init && owner == FrameOwner::Library) {
      verdict.librarys = true;
      verdict.why = "inside the library's own start under gtk_init_check";
      return verdict;
    }
    if (owner == FrameOwner::Ours) {
      verdict.why = "a frame of the program's own code above any library start: " + frames[i];
      return verdict;
    }
    if (owner == FrameOwner::Unknown) {
      verdict.why = "a frame that cannot be placed: " + frames[i];
      return verdict;
    }
  }
  verdict.why = "the crashing thread was not in gtk_init_check";
  return verdict;
}

// The core a crashed `program` left in `folder`, read by gdb: the crashing thread's
// backtrace judged. Says why where it cannot tell (no core, no gdb, no backtrace).
inline CrashVerdict judge_core(const std::filesystem::path& folder, const std::string& program,
                               const std::filesystem::path& source_dir) {
  std::filesystem::path core;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("core")) core = entry.path();
  }
  if (core.empty()) return CrashVerdict{.librarys = false, .why = "no core was left", .backtrace = {}};
  if (::access("/usr/bin/gdb", X_OK) != 0) {
    return CrashVerdict{.librarys = false, .why = "gdb is not installed: no backtrace of " + core.string(),
                        .backtrace = {}};
  }
  const std::filesystem::path trace = folder / "backtrace.txt";
  // In a core the thread that took the signal comes first, and gdb starts on it.
  const std::string command = "/usr/bin/gdb -nx -batch -ex 'set filename-display absolute' -ex 'bt 60' '" + program + "' '" + core.string() + "' >'" +
                              trace.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ostringstream text;
  text << std::ifstream(trace).rdbuf();
  if (status != 0) {
    return CrashVerdict{.librarys = false, .why = "gdb failed (" + std::to_string(status) + "): no backtrace",
                        .backtrace = text.str()};
  }
  CrashVerdict verdict = judge_backtrace(text.str(), source_dir);
  if (!verdict.librarys) {
    // For the report: every thread, as gdb sees them.
    const std::string all = "/usr/bin/gdb -nx -batch -ex 'set filename-display absolute' -ex 'thread apply all bt 40' '" + program + "' '" +
                            core.string() + "' >'" + trace.string() + "' 2>&1";
    if (std::system(all.c_str()) == 0) {
      std::ostringstream every;
      every << std::ifstream(trace).rdbuf();
      verdict.backtrace = every.str();
    }
  }
  return verdict;
}

// Whether this machine writes a core where a crashed program stands (the core file
// pattern a plain name, the hard limit above zero): the crash of a stand-in in `folder`.
inline std::string why_no_cores_here(const std::filesystem::path& folder) {
  std::ostringstream pattern;
  pattern << std::ifstream("/proc/sys/kernel/core_pattern").rdbuf();
  if (pattern.str().starts_with("|")) return "cores go to a program here (core_pattern " + pattern.str() + ")";
  struct rlimit cores {};
  if (::getrlimit(RLIMIT_CORE, &cores) != 0 || cores.rlim_max == 0) return "cores are limited to 0 bytes here";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit all {cores.rlim_max, cores.rlim_max};
    ::setrlimit(RLIMIT_CORE, &all);
    if (::chdir(folder.c_str()) != 0) ::_exit(1);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return "no probe could crash here";
  bool found = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("core")) {
      found = true;
      std::filesystem::remove(entry.path(), error);
    }
  }
  return found ? std::string() : "a crashed program leaves no core here (core_pattern " + pattern.str() + ")";
}

}  // namespace desktop_e2e
