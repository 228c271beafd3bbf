/*
 * Turns a sensor reply body into answer bytes: a non-object reply, a failed value other than
 * false, and a missing or non-object output all fail, while an empty output object gives an empty
 * answer.
 */
#include "hook/answer.h"

namespace kestrune::hook {

Result<std::string> reply_to_output(std::string_view body) {
  auto reply = read_json(body);
  if (!reply) return fail(reply.error());
  if (!reply->is_object()) return fail("unavailable hook response");
  if (auto failed = reply->find("failed"); failed != reply->end()) {
    if (!failed->is_boolean() || failed->get<bool>()) return fail("unavailable hook response");
  }
  auto chosen = reply->find("output");
  // The older key is read only when output is absent.
  if (chosen == reply->end()) chosen = reply->find("claude_code");
  if (chosen == reply->end()) return fail("missing output");
  if (!chosen->is_object()) return fail("invalid output");
  if (chosen->empty()) return std::string();
  return write_ascii_json(*chosen);
}

}  // namespace kestrune::hook
