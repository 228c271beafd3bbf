#include "app/preferences.h"
#include "common/json_reader.h"

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "os/file_read.h"
#include "os/files.h"

namespace kestrune::app {
namespace {

constexpr std::string_view kMember = "show_in_menu_bar";

// Walks the document without building it and keeps only what the record needs. Returning
// false from an event stops the parse, which then counts as malformed.
class PreferencesReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<bool> value() const { return done_ ? value_ : std::nullopt; }

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t&) override { return scalar(std::nullopt); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Shape::Object); }
  bool start_array(std::size_t) override { return open(Shape::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) member_ = name == kMember;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Shape { None, Object, Array };

  // A value that stands directly in the top-level container (or is the top level itself).
  bool top_value(std::optional<bool> v) {
    if (depth_ == 0) return false;  // the document must be an object or an array
    if (depth_ != 1) return true;   // inside an ignored member
    if (shape_ == Shape::Object) {
      if (!member_) return true;
      member_ = false;
      if (value_ || !v) return false;  // duplicated, or not a boolean
      value_ = v;
      return true;
    }
    // The array form holds exactly one boolean.
    if (++elements_ > 1 || !v) return false;
    value_ = v;
    return true;
  }

  bool scalar(std::optional<bool> v) { return top_value(v); }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (!top_value(std::nullopt)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 0) done_ = value_.has_value();
    return depth_ > 0 || done_;
  }

  Shape shape_ = Shape::None;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  bool member_ = false;
  bool done_ = false;
  std::optional<bool> value_;
};

}  // namespace

std::optional<Preferences> parse_preferences(std::string_view bytes) {
  // A byte-order mark or a NUL byte: the library would pass over either silently.
  if (json_bytes_fault(bytes)) return std::nullopt;
  PreferencesReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::optional<bool> value = reader.value();
  if (!ok || !value) return std::nullopt;
  return Preferences{*value};
}

Preferences read_preferences(const std::filesystem::path& path) {
  // Read at start-up on the main thread: a FIFO or a device there must not hold the
  // window back, nor an endless file grow without bound. Either means off.
  auto bytes = os::read_regular_file(path, kPreferencesReadCap, os::FinalLink::Follow);
  if (!bytes) return {};
  return parse_preferences(*bytes).value_or(Preferences{});
}

std::string preferences_bytes(const Preferences& preferences) {
  return preferences.show_in_menu_bar ? R"({"show_in_menu_bar":true})"
                                      : R"({"show_in_menu_bar":false})";
}

Status write_preferences(const std::filesystem::path& path, const Preferences& preferences) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return fail("Missing preferences directory");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const os::IoResult<void> written = os::write_file_atomically(path, preferences_bytes(preferences));
  if (!written) return fail(written.error().text);
  return {};
}

}  // namespace kestrune::app
