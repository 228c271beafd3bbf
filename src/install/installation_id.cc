/*
 * Gives each installation a stored ID in the update folder, reading the existing one or creating
 * it on first use. A new ID is 16 random bytes written as 32 lowercase hex characters into a
 * temporary file, synced, passed through the "private-file" update operation, and only then
 * renamed into place. An existing file goes through the "identity" update operation before its
 * text is checked.
 */
#include "install/installation_id.h"

#include <array>

#include "common/hex.h"
#include "install/updater_files.h"
#include "os/files.h"
#include "os/random.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// 32 characters matches the 16 random bytes of a new ID, two hex digits per byte.
bool is_installation_id(std::string_view text) { return text.size() == 32 && is_lower_hex(text); }

std::optional<std::string> new_installation_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!os::random_bytes(bytes)) return std::nullopt;
  return lower_hex(bytes);
}

Result<std::string> create_installation_id(const fs::path& update_dir, const fs::path& id_path,
                                           const UpdateScriptHost& host) {
  auto id = new_installation_id();
  if (!id) return fail(std::string(kCannotSaveIdText));
  auto held = hold_folder_for_writing(update_dir);
  if (!held) return fail(std::string(kCannotSaveIdText));
  auto temporary = os::create_temporary_file(update_dir);
  if (!temporary) return fail(std::string(kCannotSaveIdText));
  // Closes the handle before removing the temporary file, so each failure path leaves no partial
  // file behind.
  auto discard = [&] {
    temporary->handle.reset();
    os::remove_file_quietly(temporary->path);
  };
  if (!os::write_in_pieces(temporary->handle.get(), *id) || !os::sync_file(temporary->handle.get())) {
    discard();
    return fail(std::string(kCannotSaveIdText));
  }
  if (auto made_private = run_update_operation("private-file", temporary->path, host); !made_private) {
    discard();
    return std::unexpected(made_private.error());
  }
  // Another process may have stored an ID meanwhile: never replace it.
  if (!os::rename_no_replace(temporary->path, id_path)) {
    // When the rename loses the race, this call fails instead of returning the ID stored by the
    // other process.
    discard();
    return fail(std::string(kCannotSaveIdText));
  }
  return *id;
}

}  // namespace

Result<std::string> load_or_create_installation_id(const fs::path& update_dir, const UpdateScriptHost& host) {
  const fs::path id_path = update_dir / kInstallationIdFile;
  auto content = read_updater_file(id_path, kInstallationIdLimit);
  if (!content) {
    // Only a missing file leads to creating an ID; any other read error is reported as unreadable.
    if (content.error().not_found()) return create_installation_id(update_dir, id_path, host);
    return fail(std::string(kUnreadableIdText));
  }
  // Runs before the format check, so even a file with invalid content goes through this operation.
  if (auto private_file = run_update_operation("identity", id_path, host); !private_file) {
    return std::unexpected(private_file.error());
  }
  // Only ASCII digits and letters pass, so valid UTF-8 follows.
  if (!is_installation_id(*content)) return fail(std::string(kInvalidIdText));
  return *content;
}

}  // namespace kestrune::install
