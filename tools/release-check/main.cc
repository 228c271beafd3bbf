// release-check: the updater's release checks from the command line.
//
//   release-check verify-manifest --key FILE [--base URL] MANIFEST
//   release-check verify-file --key FILE --sig FILE [--sha256 HEX] FILE
//   release-check rollout --policy FILE --version V --id ID --now UNIX
//   release-check stage --dir UPDATE_DIR --mode automatic|check|install [--version V]
//                       [--sensor PATH] [--installer-signature script|accept|refuse]
//
// `stage` runs one check-and-stage pass on the update directory as the background
// updater (automatic) or the manual update (check, install) would, holding
// `updater.lock`, and prints the outcome and the state file. A test build takes the
// release server, key and extra root from KESTRUNE_TEST_RELEASE_URL,
// KESTRUNE_TEST_UPDATER_KEY and KESTRUNE_TEST_CA_FILE. --sensor names the sensor
// executable asked for the proxy. --installer-signature: "script" runs the update
// script's signature check of the staged installer; "accept" and "refuse" stand in
// for it.
//
// A key file is a minisign public key file (or its base64 form, as the updater
// configuration carries it); a signature file likewise a .minisig file or its
// base64 form. A policy file is a release manifest or its `rollout` member alone.
// Prints the result on standard output and exits 0, or prints the updater's own
// failure text and exits 1; a usage error exits 2.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "install/locks.h"
#include "install/update_state.h"
#include "update/check_and_stage.h"
#include "update/installer_file.h"
#include "update/minisign.h"
#include "update/release.h"
#include "update/rollout.h"

namespace {

using namespace kestrune::update;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: release-check verify-manifest --key FILE [--base URL] MANIFEST\n"
    "       release-check verify-file --key FILE --sig FILE [--sha256 HEX] FILE\n"
    "       release-check rollout --policy FILE --version V --id ID --now UNIX\n"
    "       release-check stage --dir UPDATE_DIR --mode automatic|check|install [--version V]\n"
    "                           [--sensor PATH] [--installer-signature script|accept|refuse]\n";

int usage(const std::string& problem) {
  std::cerr << "release-check: " << problem << "\n" << kUsage;
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A minisign file's text in the base64 form the checks take; a file that already
// holds that form is used as it is (without surrounding white space).
std::string base64_form(const std::string& content) {
  if (content.starts_with("untrusted comment:")) {
    return encode_base64(content);
  }
  const auto first = content.find_first_not_of(" \t\r\n");
  const auto last = content.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : content.substr(first, last - first + 1);
}

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

std::optional<Arguments> parse_arguments(int argc, char** argv, int first) {
  Arguments args;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      args.options[arg.substr(2)] = argv[++i];
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

int fail_with(const std::string& text) {
  std::cout << text << "\n";
  return 1;
}

int verify_manifest(const Arguments& args) {
  if (!args.options.contains("key") || args.positional.size() != 1) {
    return usage("verify-manifest needs --key and one manifest file");
  }
  const auto key = read_file(args.options.at("key"));
  const auto manifest_text = read_file(args.positional[0]);
  if (!key || !manifest_text) {
    return usage("cannot read the key or the manifest file");
  }
  // Unreadable text (also a NUL byte or nesting no manifest has) is checked as null.
  const json manifest = kestrune::read_json(*manifest_text).value_or(json());
  const std::string base =
      args.options.contains("base") ? args.options.at("base") : std::string(kReleaseBase);
  const auto release = verify_release_manifest(manifest, base64_form(*key), base);
  if (!release) {
    return fail_with(release.error());
  }
  std::cout << write_release(*release) << "\n";
  return 0;
}

int verify_file(const Arguments& args) {
  if (!args.options.contains("key") || !args.options.contains("sig") ||
      args.positional.size() != 1) {
    return usage("verify-file needs --key, --sig and one file");
  }
  const auto key = read_file(args.options.at("key"));
  const auto signature = read_file(args.options.at("sig"));
  if (!key || !signature) {
    return usage("cannot read the key or the signature file");
  }
  const int fd = ::open(args.positional[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return usage("cannot open " + args.positional[0]);
  }
  const auto digest =
      verify_update_file(fd, base64_form(*signature), base64_form(*key), kUpdateSizeLimit);
  ::close(fd);
  if (!digest) {
    return fail_with(digest.error());
  }
  if (args.options.contains("sha256") && args.options.at("sha256") != *digest) {
    return fail_with(kInstallerMismatchText);
  }
  std::cout << *digest << "\n";
  return 0;
}

int rollout(const Arguments& args) {
  for (const char* name : {"policy", "version", "id", "now"}) {
    if (!args.options.contains(name)) {
      return usage(std::string("rollout needs --") + name);
    }
  }
  const auto text = read_file(args.options.at("policy"));
  if (!text) {
    return usage("cannot read the policy file");
  }
  json value = kestrune::read_json(*text).value_or(json());
  if (!value.is_object() || !value.contains("rollout")) {
    value = json{{"rollout", value}};
  }
  const std::string& now_text = args.options.at("now");
  std::int64_t now = 0;
  const auto [end, ec] = std::from_chars(now_text.data(), now_text.data() + now_text.size(), now);
  if (ec != std::errc() || end != now_text.data() + now_text.size()) {
    return usage("--now takes whole seconds since 1970");
  }
  const auto policy = parse_rollout_policy(value);
  if (!policy) {
    return fail_with(policy.error());
  }
  const std::string& version = args.options.at("version");
  const std::string& id = args.options.at("id");
  json out = json::object();
  out["bucket"] = rollout_bucket(version, id);
  out["threshold"] = rollout_threshold(*policy, now);
  out["included"] = rollout_includes(*policy, version, id, now);
  std::cout << out.dump() << "\n";
  return 0;
}

int stage(const Arguments& args) {
  if (!args.options.contains("dir") || !args.options.contains("mode")) {
    return usage("stage needs --dir and --mode");
  }
  const std::filesystem::path dir = args.options.at("dir");
  const std::string& mode_name = args.options.at("mode");
  UpdateMode mode;
  if (mode_name == "automatic") {
    mode = AutomaticMode{};
  } else if (mode_name == "check") {
    mode = CheckMode{};
  } else if (mode_name == "install" && args.options.contains("version")) {
    mode = InstallMode{args.options.at("version")};
  } else {
    return usage("--mode is automatic, check or install (install needs --version)");
  }
  UpdateApp app = default_update_app();
  if (args.options.contains("sensor")) {
    const std::filesystem::path sensor = args.options.at("sensor");
    app.sensor_path = [sensor]() -> kestrune::Result<std::filesystem::path> { return sensor; };
  }
  const std::string signature =
      args.options.contains("installer-signature") ? args.options.at("installer-signature") : "script";
  if (signature == "accept") {
    app.check_installer_signature = [](int) -> kestrune::Status { return {}; };
  } else if (signature == "refuse") {
    app.check_installer_signature = [](int) -> kestrune::Status {
      return kestrune::fail("Windows could not complete the update signature operation.");
    };
  } else if (signature != "script") {
    return usage("--installer-signature is script, accept or refuse");
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto lock = kestrune::install::open_lock_file(dir, kestrune::install::kUpdaterLock);
  if (!lock) return fail_with(lock.error());
  auto state = kestrune::install::load_update_state(dir);
  if (!state) return fail_with(state.error());
  const auto outcome =
      check_and_stage_update(app, dir, *state, kestrune::install::LaunchMode::Normal, mode, nullptr);
  if (outcome) {
    std::cout << (*outcome ? "staged" : "not staged") << "\n";
  } else {
    kestrune::install::set_update_error(*state, dir, outcome.error());
    std::cout << "failed: " << outcome.error() << "\n";
  }
  auto saved = read_file((dir / kestrune::install::kUpdateStateFile).string());
  std::cout << (saved ? *saved : std::string("(no state file)")) << "\n";
  return outcome ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage("no command");
  }
  const std::string command = argv[1];
  const auto args = parse_arguments(argc, argv, 2);
  if (!args) {
    return usage("an option lacks its value");
  }
  try {
    if (command == "verify-manifest") {
      return verify_manifest(*args);
    }
    if (command == "verify-file") {
      return verify_file(*args);
    }
    if (command == "rollout") {
      return rollout(*args);
    }
    if (command == "stage") {
      return stage(*args);
    }
  } catch (const std::exception& e) {
    std::cerr << "release-check: " << e.what() << "\n";
    return 2;
  }
  return usage("unknown command " + command);
}
