// release-check: the updater's release checks from the command line.
//
//   release-check verify-manifest --key FILE [--base URL] MANIFEST
//   release-check verify-file --key FILE --sig FILE [--sha256 HEX] FILE
//   release-check rollout --policy FILE --version V --id ID --now UNIX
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
    "       release-check rollout --policy FILE --version V --id ID --now UNIX\n";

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
  } catch (const std::exception& e) {
    std::cerr << "release-check: " << e.what() << "\n";
    return 2;
  }
  return usage("unknown command " + command);
}
