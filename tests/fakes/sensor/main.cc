// fake-sensor: stands in for the sensor executable in tests and in `make run`.
//
// Usage: fake-sensor <mode>, mode one of build-info, desktop-bridge, desktop-usage,
// windows-layout-migrate. What it does is read from a scenario file: the path in
// KESTRUNE_FAKE_SENSOR_SCENARIO, else `scenario.json` beside the executable. Without
// a scenario, `build-info` prints the compiled-in build information and every other
// request is answered with a failure reply.
//
// Scenario (every member optional):
//   {
//     "log": "calls.jsonl",             // one record per call, appended (relative to
//                                       // the scenario's folder)
//     "record_env": ["LOCALAPPDATA"],   // environment variables copied into records
//     "record_signals": true,           // records hold "signals": {"blocked", "ignored"},
//                                       // the call's masks from /proc/self/status
//     "build-info": BEHAVIOUR,
//     "windows-layout-migrate": BEHAVIOUR,
//     "windows-layout-migrate --check": BEHAVIOUR,  // check mode (else the above)
//     "desktop-bridge": {"<action>": BEHAVIOUR, "*": BEHAVIOUR},
//     "desktop-usage": {"<action>": BEHAVIOUR, "*": BEHAVIOUR}
//   }
// BEHAVIOUR is an object or a list of objects; with a list, the n-th call of that
// mode and action (counted in the log) takes the n-th entry, the last one repeating.
// An object with "cases": [{"params": {...}, "exists": "path", "behaviour": BEHAVIOUR}]
// takes the first case whose params all equal the request's and whose file (a path
// as in "remove_files") exists, else its own other members. A behaviour's files thus
// carry state from one call to the next (the demo's "new device" and "removed").
//
// Strings in "reply" may hold placeholders, filled when the reply is written:
//   ${now}, ${now+S}, ${now-S}   UTC date-time, S seconds from now
//   ${hour-H}                    start of the UTC hour, H hours back
//   ${day-D}                     UTC date, D days back
//   ${unix}, ${unix-S}           Unix seconds (a number when alone in the string)
//   ${params.NAME}               the request's parameter (its JSON value when alone)
//   ${scenario_dir}              the scenario's folder
//   ${env.NAME}                  the environment variable NAME (empty when unset)
// Its members, applied in this order:
//   "read_stdin": false          only in the "*" entry of desktop-bridge: never read
//                                standard input (the record's "stdin" is then null)
//   "started_file": "path"       written empty as the call begins (a path as in
//                                "remove_files"): a test knows the call is under way
//                                (it holds the program's sensor gate from here)
//   "delay_ms": n                sleep before answering
//   "wait_for_file": "path"      then wait until the file exists (a path as in
//                                "remove_files"; a test releases the answer with it)
//   "grandchild": {              start a process that outlives this one
//      "setsid": bool,           leave the process group (a new session)
//      "hold_stdout": bool,      keep standard output open (default true)
//      "sleep_ms": n,            how long it lives (default 600000)
//      "pid_file": "path"}       where its process ID is written
//   "remove_files": ["path"]     removed (a path may start with $NAME, an
//                                environment variable)
//   "write_files": [{"path", "content"}]  written whole; content text as it is,
//                                other JSON compactly
//   "move_files": [{"from", "to"}]  renamed, when "from" exists and "to" does not
//   "stderr": "text"             written to standard error
//   "reply": JSON                written compactly, followed by a line feed
//   "stdout": "text"             written as it is (instead of "reply")
//   "stdout_bytes": n            n bytes of "x" (instead of "reply")
//   "delay_after_ms": n          sleep after answering
//   "hang": true                 never exit (the usage mode stops answering)
//   "crash": true                die by SIGABRT
//   "exit": n                    exit code (default 0); in the usage mode the
//                                process exits after this line
// A record: {"mode", "argv", "action", "stdin", "stdin_hex", "pid", "env",
// "started_ns", "ended_ns"} (and "signals" when asked for); "ended_ns" is null for a call that hangs.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/build_info.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Context {
  json scenario = json::object();
  fs::path scenario_dir;
  std::string mode;
  std::vector<std::string> argv;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

fs::path resolve(const Context& ctx, const std::string& path) {
  fs::path p(path);
  return p.is_absolute() ? p : ctx.scenario_dir / p;
}

std::optional<fs::path> log_path(const Context& ctx) {
  if (ctx.scenario.contains("log") && ctx.scenario["log"].is_string()) {
    return resolve(ctx, ctx.scenario["log"].get<std::string>());
  }
  return std::nullopt;
}

// How many calls of this mode and action the log already holds.
std::size_t calls_so_far(const Context& ctx, const std::string& action) {
  const auto path = log_path(ctx);
  if (!path) return 0;
  std::ifstream in(*path);
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    const json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("mode", "") == ctx.mode && record.value("action", "") == action) {
      ++count;
    }
  }
  return count;
}

void append_record(const Context& ctx, const std::string& action, const std::optional<std::string>& input,
                   std::int64_t started, std::optional<std::int64_t> ended) {
  const auto path = log_path(ctx);
  if (!path) return;
  json record = json::object();
  record["mode"] = ctx.mode;
  record["argv"] = ctx.argv;
  record["action"] = action;
  record["stdin"] = input ? json(*input) : json(nullptr);
  record["stdin_hex"] = input ? json(hex(*input)) : json(nullptr);
  record["pid"] = ::getpid();
  record["started_ns"] = started;
  record["ended_ns"] = ended ? json(*ended) : json(nullptr);
  json env = json::object();
  if (ctx.scenario.contains("record_env") && ctx.scenario["record_env"].is_array()) {
    for (const auto& name : ctx.scenario["record_env"]) {
      if (!name.is_string()) continue;
      const char* value = std::getenv(name.get<std::string>().c_str());
      env[name.get<std::string>()] = value ? json(value) : json(nullptr);
    }
  }
  record["env"] = env;
  if (ctx.scenario.value("record_signals", false)) {
    // The signal state the call was started with, as the kernel shows it (hexadecimal masks).
    json signals = json::object();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) signals["blocked"] = line.substr(line.find_first_not_of(" \t", 7));
      if (line.starts_with("SigIgn:")) signals["ignored"] = line.substr(line.find_first_not_of(" \t", 7));
    }
    record["signals"] = signals;
  }
  const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  write_fd(fd, line);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::string iso_utc(std::int64_t unix_seconds, bool date_only) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The value of one placeholder body (without "${" and "}"), or null when unknown.
json placeholder(const Context& ctx, const json& params, const std::string& body) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto offset = [&](std::string_view name) -> std::optional<std::int64_t> {
    if (body == name) return 0;
    if (body.size() > name.size() + 1 && body.starts_with(name) &&
        (body[name.size()] == '+' || body[name.size()] == '-')) {
      try {
        const std::int64_t n = std::stoll(body.substr(name.size() + 1));
        return body[name.size()] == '+' ? n : -n;
      } catch (...) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  if (body.starts_with("params.")) {
    const std::string name = body.substr(7);
    return params.is_object() && params.contains(name) ? params[name] : json(nullptr);
  }
  if (body == "scenario_dir") return ctx.scenario_dir.string();
  if (body.starts_with("env.")) {
    const char* value = std::getenv(body.substr(4).c_str());
    return value ? value : "";
  }
  if (auto o = offset("now")) return iso_utc(now + *o, false);
  if (auto o = offset("unix")) return now + *o;
  if (auto o = offset("hour")) return iso_utc(now - now % 3600 + *o * 3600, false);
  if (auto o = offset("day")) return iso_utc(now + *o * 86400, true);
  return nullptr;
}

json fill(const Context& ctx, const json& params, const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = fill(ctx, params, v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(fill(ctx, params, v));
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find("${") == std::string::npos) return value;
  if (text.starts_with("${") && text.find('}') == text.size() - 1) {
    return placeholder(ctx, params, text.substr(2, text.size() - 3));
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find("${", pos);
    const std::size_t end = start == std::string::npos ? std::string::npos : text.find('}', start);
    if (end == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, start - pos);
    const json v = placeholder(ctx, params, text.substr(start + 2, end - start - 2));
    out += v.is_string() ? v.get<std::string>() : v.dump();
    pos = end + 1;
  }
  return out;
}

fs::path expand(const Context& ctx, const std::string& path);

// Applies "cases": the first case whose params and file match, else the entry itself.
json choose_case(const Context& ctx, const json& entry, const json& params) {
  if (!entry.is_object() || !entry.contains("cases") || !entry["cases"].is_array()) return entry;
  for (const auto& c : entry["cases"]) {
    if (!c.is_object()) continue;
    const bool has_params = c.contains("params") && c["params"].is_object();
    const bool has_file = c.contains("exists") && c["exists"].is_string();
    if (!has_params && !has_file) continue;
    bool match = true;
    if (has_params) {
      for (const auto& [k, v] : c["params"].items()) {
        if (!params.is_object() || !params.contains(k) || params[k] != v) match = false;
      }
    }
    if (has_file) {
      std::error_code ec;
      const fs::path path = expand(ctx, c["exists"].get<std::string>());
      if (path.empty() || !fs::exists(path, ec)) match = false;
    }
    if (match) return c.contains("behaviour") ? c["behaviour"] : json::object();
  }
  json rest = entry;
  rest.erase("cases");
  return rest;
}

json pick(const json& entry, std::size_t index) {
  if (entry.is_array()) {
    if (entry.empty()) return json::object();
    return entry[std::min(index, entry.size() - 1)];
  }
  return entry.is_object() ? entry : json::object();
}

// The behaviour for one call, or null when the scenario has none.
json behaviour_for(const Context& ctx, const std::string& action, bool by_action) {
  std::string key = ctx.mode;
  if (ctx.argv.size() > 2 && ctx.argv[2] == "--check" && ctx.scenario.contains(key + " --check")) key += " --check";
  if (!ctx.scenario.contains(key)) return nullptr;
  const json& section = ctx.scenario[key];
  if (!by_action) return pick(section, calls_so_far(ctx, action));
  if (!section.is_object()) return nullptr;
  if (section.contains(action)) return pick(section[action], calls_so_far(ctx, action));
  if (section.contains("*")) return pick(section["*"], calls_so_far(ctx, action));
  return nullptr;
}

void write_pid_file(const fs::path& path, pid_t pid) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp);
    out << pid << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

// A path from the scenario: "$NAME/rest" starts at the environment variable NAME;
// a relative path lies in the scenario's folder.
fs::path expand(const Context& ctx, const std::string& path) {
  if (!path.empty() && path[0] == '$') {
    const auto slash = path.find('/');
    const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || value[0] != '/') return {};  // unset: the file is skipped
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    return fs::path(value) / rest;
  }
  return resolve(ctx, path);
}

void change_files(const Context& ctx, const json& b) {
  std::error_code ec;
  if (b.contains("remove_files") && b["remove_files"].is_array()) {
    for (const auto& p : b["remove_files"]) {
      if (!p.is_string()) continue;
      const fs::path path = expand(ctx, p.get<std::string>());
      if (!path.empty()) fs::remove(path, ec);
    }
  }
  if (b.contains("write_files") && b["write_files"].is_array()) {
    for (const auto& f : b["write_files"]) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
      const fs::path path = expand(ctx, f["path"].get<std::string>());
      if (path.empty()) continue;
      fs::create_directories(path.parent_path(), ec);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      const json& content = f.contains("content") ? f["content"] : json("");
      out << (content.is_string() ? content.get<std::string>() : content.dump());
    }
  }
  if (b.contains("move_files") && b["move_files"].is_array()) {
    for (const auto& m : b["move_files"]) {
      if (!m.is_object() || !m.contains("from") || !m["from"].is_string() || !m.contains("to") || !m["to"].is_string()) {
        continue;
      }
      const fs::path from = expand(ctx, m["from"].get<std::string>());
      const fs::path to = expand(ctx, m["to"].get<std::string>());
      if (from.empty() || to.empty() || !fs::exists(from, ec) || fs::exists(to, ec)) continue;
      fs::create_directories(to.parent_path(), ec);
      fs::rename(from, to, ec);
    }
  }
}

void start_grandchild(const Context& ctx, const json& settings) {
  const bool setsid_wanted = settings.value("setsid", false);
  const bool hold_stdout = settings.value("hold_stdout", true);
  const std::int64_t lifetime = settings.value("sleep_ms", std::int64_t{600000});
  const std::string pid_file = settings.value("pid_file", "");
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0 && !pid_file.empty()) {
      // Written by the parent, so the file is there before anything else happens.
      write_pid_file(resolve(ctx, pid_file), pid);
    }
    return;
  }
  if (setsid_wanted) ::setsid();
  if (!hold_stdout) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ::close(0);
  sleep_ms(lifetime);
  ::_exit(0);
}

// Writes the answer of one behaviour; gives the exit code, or none to go on (usage
// mode without an exit).
struct Outcome {
  bool hang = false;
  bool crash = false;
  std::optional<int> exit_code;
};

Outcome perform(const Context& ctx, const json& b, const std::string& default_reply, const json& params) {
  if (b.contains("started_file") && b["started_file"].is_string()) {
    const fs::path path = expand(ctx, b["started_file"].get<std::string>());
    if (!path.empty()) std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  }
  sleep_ms(b.value("delay_ms", std::int64_t{0}));
  if (b.contains("wait_for_file") && b["wait_for_file"].is_string()) {
    const fs::path path = expand(ctx, b["wait_for_file"].get<std::string>());
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec)) sleep_ms(10);
  }
  if (b.contains("grandchild") && b["grandchild"].is_object()) start_grandchild(ctx, b["grandchild"]);
  change_files(ctx, b);
  if (b.contains("stderr") && b["stderr"].is_string()) write_fd(2, b["stderr"].get<std::string>());
  if (b.contains("stdout") && b["stdout"].is_string()) {
    write_fd(1, b["stdout"].get<std::string>());
  } else if (b.contains("stdout_bytes") && b["stdout_bytes"].is_number_unsigned()) {
    std::string filler(b["stdout_bytes"].get<std::size_t>(), 'x');
    write_fd(1, filler);
  } else if (b.contains("reply")) {
    write_fd(1, fill(ctx, params, b["reply"]).dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  } else {
    write_fd(1, default_reply);
  }
  sleep_ms(b.value("delay_after_ms", std::int64_t{0}));
  Outcome outcome;
  outcome.hang = b.value("hang", false);
  outcome.crash = b.value("crash", false);
  if (b.contains("exit") && b["exit"].is_number_integer()) outcome.exit_code = b["exit"].get<int>();
  return outcome;
}

[[noreturn]] void finish(const Outcome& outcome) {
  if (outcome.hang) {
    for (;;) ::pause();
  }
  if (outcome.crash) {
    ::signal(SIGABRT, SIG_DFL);
    ::abort();
  }
  std::exit(outcome.exit_code.value_or(0));
}

std::string failure_reply(const std::string& action) {
  return json{{"ok", false}, {"error", "The demo sensor has no answer for " + action + "."}}.dump() + "\n";
}

json request_params(const std::optional<std::string>& input) {
  if (!input) return json::object();
  const json request = json::parse(*input, nullptr, false);
  if (request.is_object() && request.contains("params") && request["params"].is_object()) return request["params"];
  return json::object();
}

int run_single(const Context& ctx) {
  const std::int64_t started = now_ns();
  json b = behaviour_for(ctx, "", false);
  std::string fallback;
  if (ctx.mode == "build-info") {
    fallback = std::string(kestrune::build_info_text()) + "\n";
  }
  if (b.is_null()) b = json::object();
  const Outcome outcome = perform(ctx, b, fallback, json::object());
  append_record(ctx, "", std::nullopt, started, outcome.hang ? std::nullopt : std::optional(now_ns()));
  finish(outcome);
}

int run_bridge(const Context& ctx) {
  const std::int64_t started = now_ns();
  std::optional<std::string> input;
  std::string action;
  // Reading is decided before the behaviour is known only when a scenario says so
  // for every action: "*" or the whole section with "read_stdin": false.
  bool read_input = true;
  if (ctx.scenario.contains("desktop-bridge") && ctx.scenario["desktop-bridge"].is_object()) {
    const json& section = ctx.scenario["desktop-bridge"];
    if (section.contains("*") && pick(section["*"], 0).value("read_stdin", true) == false) read_input = false;
  }
  if (read_input) {
    input = read_all_stdin();
    const json request = json::parse(*input, nullptr, false);
    if (request.is_object() && request.contains("action") && request["action"].is_string()) {
      action = request["action"].get<std::string>();
    }
  }
  const json params = request_params(input);
  json b = choose_case(ctx, behaviour_for(ctx, action, true), params);
  const std::string fallback = failure_reply(action.empty() ? "this request" : action);
  if (b.is_null()) b = json::object();
  const Outcome outcome = perform(ctx, b, fallback, params);
  append_record(ctx, action, input, started, outcome.hang ? std::nullopt : std::optional(now_ns()));
  finish(outcome);
}

int run_usage(const Context& ctx) {
  std::string line;
  for (;;) {
    const std::int64_t started = now_ns();
    std::string buffered;
    char c;
    bool got_line = false;
    for (;;) {
      const ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffered.push_back(c);
      if (c == '\n') {
        got_line = true;
        break;
      }
    }
    if (!got_line) return 0;  // end of input: the program stopped the helper
    std::string action;
    const json request = json::parse(buffered, nullptr, false);
    if (request.is_object() && request.contains("action") && request["action"].is_string()) {
      action = request["action"].get<std::string>();
    }
    const json params = request_params(buffered);
    json b = choose_case(ctx, behaviour_for(ctx, action, true), params);
    if (b.is_null()) b = json::object();
    const Outcome outcome = perform(ctx, b, failure_reply(action.empty() ? "this request" : action), params);
    append_record(ctx, action, buffered, started, outcome.hang ? std::nullopt : std::optional(now_ns()));
    if (outcome.hang || outcome.crash || outcome.exit_code) finish(outcome);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx;
  for (int i = 0; i < argc; ++i) ctx.argv.emplace_back(argv[i]);
  ctx.mode = argc > 1 ? argv[1] : "";

  fs::path scenario_path;
  if (const char* env = std::getenv("KESTRUNE_FAKE_SENSOR_SCENARIO"); env != nullptr && env[0] != '\0') {
    scenario_path = env;
  } else {
    std::error_code ec;
    scenario_path = fs::read_symlink("/proc/self/exe", ec).parent_path() / "scenario.json";
  }
  ctx.scenario_dir = scenario_path.parent_path();
  if (std::ifstream in(scenario_path); in) {
    std::stringstream text;
    text << in.rdbuf();
    ctx.scenario = json::parse(text.str(), nullptr, false);
    if (!ctx.scenario.is_object()) {
      std::cerr << "fake-sensor: the scenario " << scenario_path << " is not a JSON object\n";
      return 3;
    }
  }

  if (ctx.mode == "build-info" || ctx.mode == "windows-layout-migrate") return run_single(ctx);
  if (ctx.mode == "desktop-bridge") return run_bridge(ctx);
  if (ctx.mode == "desktop-usage") return run_usage(ctx);
  std::cerr << "fake-sensor: unknown mode \"" << ctx.mode << "\"\n";
  return 2;
}
