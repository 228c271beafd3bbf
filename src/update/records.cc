/*
 * Converts the updater's records between parsed nlohmann JSON values and compact JSON text. Each
 * reader first calls gather, which maps an object's members by name or an array's elements by
 * position onto a fixed name list. It then converts each member with small helpers that fill an
 * out-parameter or report a mismatch, and any mismatch becomes the same refused() failure. Writers
 * build the text by hand in record order, using dump for nested values and string escaping.
 * json_equal backs the records' equality, so a build or previous value only matches when its
 * number kinds match too.
 */
#include "update/records.h"

#include <array>
#include <span>
#include <string_view>

#include "update/minisign.h"

namespace kestrune::update {
namespace {

using nlohmann::json;

constexpr const char* kRefused = "invalid update record";

// The state's member, beside `pending`, that holds the worker's failure mark.
constexpr std::string_view kWorkerFailedMember = "worker_failed";

// The members of one record: nullptr for a member that did not appear.
template <std::size_t N>
using Members = std::array<const json*, N>;

// Matches members by name (object form) or position (array form). `required` names
// the leading members that must appear; `strict` refuses members of other names.
template <std::size_t N>
std::optional<Members<N>> gather(const json& value, const std::array<std::string_view, N>& names,
                                 std::size_t required, bool strict) {
  // Slots start as nullptr and stay absent unless a member fills them. A JSON null member still
  // fills its slot, so each converter decides whether null is allowed.
  Members<N> members{};
  if (value.is_object()) {
    // Each object key is compared with every name. An unknown key is skipped unless strict is set,
    // in which case it refuses the whole record.
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == it.key()) {
          members[i] = &it.value();
          known = true;
        }
      }
      if (!known && strict) {
        return std::nullopt;
      }
    }
  } else if (value.is_array()) {
    // Array form fills positions in name order and takes from required to N elements. For example,
    // Pending's five names with three required accept three, four or five elements, and any names
    // left out stay absent.
    if (value.size() < required || value.size() > N) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      members[i] = &value[i];
    }
  } else {
    return std::nullopt;
  }
  // Only the leading required slots are checked, so required members must come first in the name
  // list.
  for (std::size_t i = 0; i < required; ++i) {
    if (members[i] == nullptr) {
      return std::nullopt;
    }
  }
  return members;
}

bool is_null_or_absent(const json* member) { return member == nullptr || member->is_null(); }

// An integer written without fraction or exponent, within 0..2^64-1.
bool get_u64(const json& value, std::uint64_t& out) {
  // Non-negative integers can be stored signed or unsigned, so both are accepted. Values stored as
  // floating point, such as 1.0, 1e3 or 18446744073709551616, fail both checks.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
  }
  return false;
}

bool get_text(const json& value, std::string& out) {
  if (!value.is_string()) {
    return false;
  }
  out = value.get<std::string>();
  return true;
}

bool get_flag(const json& value, bool& out) {
  if (!value.is_boolean()) {
    return false;
  }
  out = value.get<bool>();
  return true;
}

// Text that is empty when absent; null refused.
bool text_or_empty(const json* member, std::string& out) {
  // When the member is absent, out is left untouched, so a fresh record's empty default stands. A
  // present null reaches get_text and fails.
  return member == nullptr || get_text(*member, out);
}

// Flag that is false when absent; null refused.
bool flag_or_false(const json* member, bool& out) {
  return member == nullptr || get_flag(*member, out);
}

// An unsigned integer "or null": absent and null both mean no value.
bool optional_u64(const json* member, std::optional<std::uint64_t>& out) {
  // Both paths overwrite out, so a reused target never keeps an earlier value. A present value
  // that is not an integer is refused rather than treated as absent.
  if (is_null_or_absent(member)) {
    out.reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!get_u64(*member, value)) {
    return false;
  }
  out = value;
  return true;
}

bool optional_text(const json* member, std::optional<std::string>& out) {
  if (is_null_or_absent(member)) {
    out.reset();
    return true;
  }
  std::string value;
  if (!get_text(*member, value)) {
    return false;
  }
  out = std::move(value);
  return true;
}

// Every reader failure uses this one message, so a caller cannot tell which member was wrong.
std::unexpected<std::string> refused() { return fail(kRefused); }

// Dumps any JSON value compactly with sorted keys; never throws on odd text.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump_optional(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// Plain text goes through a JSON string so that quotes, backslashes and control characters come
// out escaped.
std::string dump_text(std::string_view text) { return dump(json(text)); }

}  // namespace

// Integers compare by value across storage kinds, so 5 stored signed equals 5 stored unsigned. An
// integer against any non-integer is unequal, so 5 never equals 5.0.
bool json_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) {
      return false;
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // At least one is stored signed: equal values are both non-negative or both signed.
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // For example, -1 (signed, negative) against 18446744073709551615 (unsigned) gives a_neg true
    // and b_neg false, so they differ even though both have the same 64-bit pattern.
    if (a_neg != b_neg) {
      return false;
    }
    // When both are negative, both are stored signed and the int64 read is exact; when both are
    // non-negative, the values fit uint64 whichever way they are stored.
    return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>()
                 : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // Walking both objects in step works because the library keeps object keys sorted, so equal
    // key sets line up. The size check above keeps jt from running past b's end.
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !json_equal(it.value(), jt.value())) {
        return false;
      }
    }
    return true;
  }
  // Past this point neither side is an integer. Strings, booleans, null and float pairs use the
  // library comparison, where 1e3 equals 1000.0.
  return a == b;
}

// build is compared with json_equal, so a release whose build held 1.0 differs from one that held
// 1.
bool operator==(const Release& a, const Release& b) {
  return a.version == b.version && json_equal(a.build, b.build) && a.filename == b.filename &&
         a.sha256 == b.sha256 && a.metadata == b.metadata &&
         a.metadata_signature == b.metadata_signature && a.signature == b.signature &&
         a.layout == b.layout;
}

bool operator==(const Pending& a, const Pending& b) {
  return a.release == b.release && json_equal(a.previous, b.previous) &&
         a.reopen_window == b.reopen_window && a.install_started == b.install_started &&
         a.manual == b.manual && a.worker_failed == b.worker_failed;
}

// Not strict and nothing required, so an empty object or array gives no unreachable_since. A null
// or any other non-container refuses the record.
Result<CheckHealth> read_check_health(const json& value) {
  static constexpr std::array<std::string_view, 1> kNames{"unreachable_since"};
  const auto m = gather(value, kNames, 0, false);
  CheckHealth health;
  if (!m || !optional_u64((*m)[0], health.unreachable_since)) {
    return refused();
  }
  return health;
}

Result<Release> read_release(const json& value) {
  static constexpr std::array<std::string_view, 8> kNames{
      "version", "build", "filename", "sha256", "metadata", "metadata_signature", "signature",
      "layout"};
  // The first seven names are required, so only layout may be absent, and it then stays 0. build
  // is copied as any JSON value, null included.
  const auto m = gather(value, kNames, 7, false);
  if (!m) {
    return refused();
  }
  Release release;
  release.build = *(*m)[1];
  // A present layout must be an unsigned integer, so a null layout is refused.
  if (!get_text(*(*m)[0], release.version) || !get_text(*(*m)[2], release.filename) ||
      !get_text(*(*m)[3], release.sha256) || !get_text(*(*m)[4], release.metadata) ||
      !get_text(*(*m)[5], release.metadata_signature) ||
      !get_text(*(*m)[6], release.signature) ||
      ((*m)[7] != nullptr && !get_u64(*(*m)[7], release.layout))) {
    return refused();
  }
  return release;
}

Result<Pending> read_pending(const json& value) {
  static constexpr std::array<std::string_view, 5> kNames{"release", "previous", "reopen_window",
                                                          "install_started", "manual"};
  // release, previous and reopen_window are required. previous may be any JSON value, but release
  // must read as a Release, so a null release is refused.
  const auto m = gather(value, kNames, 3, false);
  if (!m) {
    return refused();
  }
  auto release = read_release(*(*m)[0]);
  if (!release) {
    return refused();
  }
  Pending pending;
  pending.release = std::move(*release);
  pending.previous = *(*m)[1];
  // reopen_window must be a boolean. install_started and manual stay false when absent but are
  // refused when null.
  if (!get_flag(*(*m)[2], pending.reopen_window) ||
      !flag_or_false((*m)[3], pending.install_started) || !flag_or_false((*m)[4], pending.manual)) {
    return refused();
  }
  return pending;
}

Result<State> read_state(const json& value) {
  static constexpr std::array<std::string_view, 8> kNames{
      "state",       "latest",       "error",        "downloaded_bytes",
      "total_bytes", "attempted_at", "check_health", "pending"};
  const auto m = gather(value, kNames, 0, false);
  if (!m) {
    return refused();
  }
  State state;
  // The two text members stay empty when absent but refuse null, while error and the three
  // counters take null as no value.
  if (!text_or_empty((*m)[0], state.state) || !text_or_empty((*m)[1], state.latest) ||
      !optional_text((*m)[2], state.error) || !optional_u64((*m)[3], state.downloaded_bytes) ||
      !optional_u64((*m)[4], state.total_bytes) || !optional_u64((*m)[5], state.attempted_at)) {
    return refused();
  }
  if ((*m)[6] != nullptr) {
    auto health = read_check_health(*(*m)[6]);
    if (!health) {
      return refused();
    }
    state.check_health = *health;
  }
  // A null or absent pending leaves no pending release, and any worker_failed member is then
  // ignored.
  if (!is_null_or_absent((*m)[7])) {
    auto pending = read_pending(*(*m)[7]);
    if (!pending) {
      return refused();
    }
    state.pending = std::move(*pending);
    // The worker's failure mark beside it (object form only). A value other than true
    // marks nothing: like any member of another name, it never refuses the state.
    if (value.is_object()) {
      const auto mark = value.find(kWorkerFailedMember);
      state.pending->worker_failed = mark != value.end() && mark->is_boolean() && mark->get<bool>();
    }
  }
  return state;
}

Result<Step> read_step(const json& value) {
  static constexpr std::array<std::string_view, 2> kNames{"after_hours", "percent"};
  const auto m = gather(value, kNames, 2, true);
  Step step;
  std::uint64_t percent = 0;
  // percent is read as 64 bits and range-checked before the narrowing cast, so 256 is refused
  // rather than wrapping to 0. Values from 101 to 255 are accepted.
  if (!m || !get_u64(*(*m)[0], step.after_hours) || !get_u64(*(*m)[1], percent) ||
      percent > 255) {
    return refused();
  }
  step.percent = static_cast<std::uint8_t>(percent);
  return step;
}

Result<RawPolicy> read_raw_policy(const json& value) {
  static constexpr std::array<std::string_view, 4> kNames{"schema_version", "starts_at", "paused",
                                                          "steps"};
  const auto m = gather(value, kNames, 4, true);
  RawPolicy policy;
  // Strict, with all four members required, so an added note member or a missing steps member
  // refuses the policy. One bad step below refuses it as well.
  if (!m || !get_u64(*(*m)[0], policy.schema_version) || !get_text(*(*m)[1], policy.starts_at) ||
      !get_flag(*(*m)[2], policy.paused) || !(*m)[3]->is_array()) {
    return refused();
  }
  for (const auto& element : *(*m)[3]) {
    auto step = read_step(element);
    if (!step) {
      return refused();
    }
    policy.steps.push_back(*step);
  }
  return policy;
}

Result<Installation> read_installation(const json& value) {
  static constexpr std::array<std::string_view, 2> kNames{"executable", "worker"};
  const auto m = gather(value, kNames, 2, false);
  std::string executable;
  std::string worker;
  if (!m || !get_text(*(*m)[0], executable) || !get_text(*(*m)[1], worker)) {
    return refused();
  }
  return Installation{executable, worker};
}

std::string write_release(const Release& r) {
  // Keys are written in record order and layout is always present, so the text reads back through
  // read_release unchanged.
  std::string out = "{\"version\":" + dump_text(r.version);
  out += ",\"build\":" + dump(r.build);
  out += ",\"filename\":" + dump_text(r.filename);
  out += ",\"sha256\":" + dump_text(r.sha256);
  out += ",\"metadata\":" + dump_text(r.metadata);
  out += ",\"metadata_signature\":" + dump_text(r.metadata_signature);
  out += ",\"signature\":" + dump_text(r.signature);
  out += ",\"layout\":" + std::to_string(r.layout);
  out += "}";
  return out;
}

std::string write_state(const State& s) {
  // Every member is written, with null for absent values, so a default State gives the full member
  // list rather than {}.
  std::string out = "{\"state\":" + dump_text(s.state);
  out += ",\"latest\":" + dump_text(s.latest);
  out += ",\"error\":" + (s.error ? dump_text(*s.error) : std::string("null"));
  out += ",\"downloaded_bytes\":" + dump_optional(s.downloaded_bytes);
  out += ",\"total_bytes\":" + dump_optional(s.total_bytes);
  out += ",\"attempted_at\":" + dump_optional(s.attempted_at);
  out += ",\"check_health\":{\"unreachable_since\":" +
         dump_optional(s.check_health.unreachable_since) + "}";
  out += ",\"pending\":";
  if (s.pending) {
    const Pending& p = *s.pending;
    out += "{\"release\":" + write_release(p.release);
    out += ",\"previous\":" + dump(p.previous);
    out += std::string(",\"reopen_window\":") + (p.reopen_window ? "true" : "false");
    out += std::string(",\"install_started\":") + (p.install_started ? "true" : "false");
    out += std::string(",\"manual\":") + (p.manual ? "true" : "false");
    out += "}";
    // The mark is written after pending's closing brace, as a member of the state object, and only
    // when set. The final brace below closes the state.
    if (p.worker_failed) out += ",\"" + std::string(kWorkerFailedMember) + "\":true";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

Result<std::string> write_installation(const Installation& installation) {
  // Both paths are turned into narrow strings and refused when is_utf8 rejects either one; a path
  // holding the byte 0xFF is one such case.
  const std::string executable = installation.executable.string();
  const std::string worker = installation.worker.string();
  if (!is_utf8(executable) || !is_utf8(worker)) {
    return fail("path is not valid Unicode");
  }
  return "{\"executable\":" + dump_text(executable) + ",\"worker\":" + dump_text(worker) + "}";
}

}  // namespace kestrune::update
