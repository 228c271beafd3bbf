/*
 * Runs the direct mode of a hook. It locates and loads the sensor configuration and reads the
 * agent's event from standard input until the run's deadline. It posts that event unchanged to the
 * sensor's listener under a path naming the agent and the run, then turns the reply into the
 * answer. The deadline is checked after the input arrives and before the post, so a run already
 * past it at that point is not posted.
 */
#include "hook/direct.h"

#include "hook/answer.h"
#include "hook/http_post.h"
#include "hook/sensor_config.h"

namespace kestrune::hook {

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte is split into its high and low nibble, so a space (0x20) becomes %20 and a slash
      // (0x2F) becomes %2F.
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string_view> agent_path_name(std::string_view agent) {
  if (agent == "claude") return "claude-code";
  if (agent == "copilot") return "github-copilot";
  if (agent == "codex" || agent == "cursor" || agent == "antigravity" || agent == "opencode" || agent == "workbuddy")
    return agent;
  return std::nullopt;
}

Result<std::string> hook_request_path(const RunInputs& run, std::uint64_t pid, const std::optional<std::string>& home) {
  auto name = agent_path_name(run.agent);
  if (!name) return fail("invalid hook identity");
  auto event = descriptor_string(run.descriptor, "event");
  if (!event) return fail(event.error());
  std::string path = "/v1/hooks/";
  path += *name;
  path += "?event=" + *event;
  path += "&started=" + decimal(run.started);
  path += "&deadline=" + decimal(run.deadline);
  path += "&execution=" + run.execution_id;
  path += "&timeout_owner=agent&client_pid=" + decimal(pid);
  // path_home is added only for PreToolUse and only when the home variable is set, and the value
  // passes through utf8_lossy before percent encoding.
  if (*event == "PreToolUse" && home) path += "&path_home=" + percent_encode(utf8_lossy(*home));
  return path;
}

Result<std::string> run_direct(const RunInputs& run) {
  auto path = choose_config_path(run.descriptor, platform::env("KESTRUNE_SENSOR_CONFIG"));
  if (!path) return fail(path.error());
  auto config = load_sensor_config(*path);
  if (!config) return fail(config.error());

  auto input = read_bounded_input(platform::kStandardInput, run.deadline);
  if (!input) return fail(input.error());
  auto event = read_json(*input);
  if (!event) return fail(event.error());
  // The posted body is the raw input text, so this parse only checks that the text is a JSON
  // object.
  if (!event->is_object()) return fail("invalid hook input");

  auto now = platform::now_nanos();
  if (!now) return fail(now.error());
  if (*now >= run.deadline) return fail("expired hook");

  auto request_path = hook_request_path(run, platform::process_id(), platform::env(platform::kHomeVariable));
  if (!request_path) return fail(request_path.error());

  auto body = post_hook_event(config->listener, config->token, *request_path, *input,
                              {platform::kSuperuser, config->owner});
  if (!body) return fail(body.error());
  return reply_to_output(*body);
}

}  // namespace kestrune::hook
