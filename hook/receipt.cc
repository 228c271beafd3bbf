/*
 * Names receipt files and hands them to a detached report process. leave_receipt packs the name
 * and the descriptor's directory into JSON, hex-encodes it and passes it as the --report argument.
 * That process's write_receipt decodes and checks it through read_receipt, creates the folders,
 * and creates the named file unless the folder already holds max_entries entries.
 */
#include "hook/receipt.h"

#include <algorithm>

#include "hook/hex.h"

namespace kestrune::hook {

// Joins the parts with dots and adds ".agent": "codex", "Stop", 1800000000, 0 and an id give
// "codex.Stop.1800000000.0.<id>.agent". Parts are not checked here; read_receipt checks the whole
// name.
std::string receipt_name(std::string_view agent, std::string_view event, std::uint64_t seconds, int status,
                         std::string_view execution_id) {
  std::string name;
  name += agent;
  name += '.';
  name += event;
  name += '.';
  name += std::to_string(seconds);
  name += '.';
  name += std::to_string(status);
  name += '.';
  name += execution_id;
  name += ".agent";
  return name;
}

std::string receipt_json(std::string_view directory, std::string_view name) {
  return "{\"directory\":" + ascii_json_string(directory) + ",\"name\":" + ascii_json_string(name) + "}";
}

bool is_valid_receipt_name(std::string_view name) {
  return name.size() <= kMaxReceiptName && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
         });
}

// Does nothing without a directory or a clock reading, and ignores the start's result, so a
// receipt never changes the hook's outcome.
void leave_receipt(const RunInputs& run, int status) {
  auto directory = descriptor_string(run.descriptor, "directory");
  if (!directory) return;
  auto now = platform::now_nanos();
  if (!now) return;
  // Whole seconds, truncated from nanoseconds.
  auto seconds = static_cast<std::uint64_t>(*now / 1'000'000'000);
  std::string name = receipt_name(run.agent, run.event, seconds, status, run.execution_id);
  std::string argument = hex_encode(receipt_json(*directory, name));
  // Started from the running file itself, held open since the start: a copy renamed over
  // its path meanwhile (an upgrade) does not take the report's place or keep it from starting.
  const std::string name_for_itself = platform::own_executable().value_or("kestrune-hook");
  (void)platform::start_detached(platform::own_program(), {name_for_itself, "--report", argument},
                                 platform::report_folder());
}

Result<Receipt> read_receipt(std::string_view hex_json) {
  auto bytes = hex_decode_argument(hex_json);
  if (!bytes) return fail(bytes.error());
  auto receipt = read_json(*bytes);
  if (!receipt) return fail(receipt.error());
  auto directory = descriptor_string(*receipt, "directory");
  auto name = descriptor_string(*receipt, "name");
  if (!directory || !name) return fail("invalid hook descriptor");
  if (!is_valid_receipt_name(*name)) return fail("invalid receipt");
  return Receipt{std::move(*directory), std::move(*name)};
}

Status write_receipt(std::string_view hex_json, std::size_t max_entries) {
  auto receipt = read_receipt(hex_json);
  if (!receipt) return fail(receipt.error());
  auto folder = platform::create_folders(receipt->directory);
  if (!folder) return fail(folder.error());
  auto entries = platform::count_entries(*folder, max_entries);
  if (!entries) return fail(entries.error());
  // A full folder counts as success with nothing written.
  if (*entries >= max_entries) return {};
  return platform::create_new_file(*folder, receipt->name);
}

}  // namespace kestrune::hook
