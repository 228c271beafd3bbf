#pragma once

// Code-signing fixtures made with `openssl` at test time: certificate authorities,
// code-signing certificates and time-stamping authorities, and signing through the
// real `sign-program` tool. No key is ever committed. Included by tests only.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune::install::testing {

namespace fs = std::filesystem;

struct Credential {
  fs::path cert;
  fs::path key;
};

// Runs a shell command line built by the test from its own temporary paths.
inline bool shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// The prefix that runs a command with its clock started at `at` (a date that
// `faketime` reads, such as "2021-03-01 12:00:00"), or nothing for the real clock.
// Certificates and time stamps of another time are made this way; nothing waits.
inline std::string clock_at(const std::string& at) { return at.empty() ? "" : "faketime '" + at + "' "; }

inline Credential make_root(const fs::path& folder, const std::string& name, const std::string& at = "") {
  Credential root{folder / (name + ".crt"), folder / (name + ".key")};
  EXPECT_TRUE(shell(clock_at(at) + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                    root.key.string() + "' -out '" + root.cert.string() + "' -days 3650 -subj '/CN=" + name +
                    "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign'"));
  return root;
}

// A certificate issued by `issuer` for `subject` (an openssl -subj text) with the
// extended key usage `usage` (for instance "codeSigning" or "critical,timeStamping"),
// valid for `days` from now or from `at`.
inline Credential issue(const Credential& issuer, const fs::path& folder, const std::string& name,
                        const std::string& subject, const std::string& usage, const std::string& at = "",
                        int days = 365) {
  Credential issued{folder / (name + ".crt"), folder / (name + ".key")};
  const fs::path request = folder / (name + ".csr");
  const fs::path extensions = folder / (name + ".ext");
  EXPECT_TRUE(shell("printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage=" +
                    usage + "\\n' > '" + extensions.string() + "'"));
  EXPECT_TRUE(shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                    issued.key.string() + "' -out '" + request.string() + "' -subj '" + subject + "'"));
  EXPECT_TRUE(shell(clock_at(at) + "openssl x509 -req -in '" + request.string() + "' -CA '" + issuer.cert.string() + "' -CAkey '" +
                    issuer.key.string() + "' -set_serial 0x" + std::to_string(std::rand() + 1) + " -out '" +
                    issued.cert.string() + "' -days " + std::to_string(days) + " -extfile '" + extensions.string() + "'"));
  return issued;
}

// A trusted root with a code-signing certificate of "Marrowgate, Inc." and a
// time-stamping authority below it, and the roots file that test builds trust.
struct SigningKit {
  Credential root;
  Credential signer;
  Credential tsa;
  fs::path roots_file;

  static SigningKit make(const fs::path& folder) {
    fs::create_directories(folder);
    SigningKit kit;
    kit.root = make_root(folder, "root");
    kit.signer = issue(kit.root, folder, "signer", "/C=US/O=Marrowgate, Inc./CN=Marrowgate, Inc.", "codeSigning");
    kit.tsa = issue(kit.root, folder, "tsa", "/CN=Test Time Stamping", "critical,timeStamping");
    kit.roots_file = kit.root.cert;
    return kit;
  }
};

inline const fs::path kSignProgram = fs::path(KESTRUNE_TOOLS_DIR) / "sign-program";

// Signs `file` in place with the real tool; the time stamp says `at` when given.
inline bool sign_program(const fs::path& file, const Credential& signer, const Credential& tsa,
                         const std::string& at = "") {
  return shell(clock_at(at) + "'" + kSignProgram.string() + "' --cert '" + signer.cert.string() + "' --key '" + signer.key.string() +
               "' --tsa-cert '" + tsa.cert.string() + "' --tsa-key '" + tsa.key.string() + "' '" + file.string() +
               "'");
}

// A signed copy of `source` at `target`.
inline fs::path signed_copy_of(const SigningKit& kit, const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(sign_program(target, kit.signer, kit.tsa)) << target;
  return target;
}

// What `program --update-build-info` prints, parsed.
inline nlohmann::json build_info_of(const fs::path& program) {
  FILE* pipe = ::popen(("'" + program.string() + "' --update-build-info").c_str(), "r");
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return nlohmann::json::parse(text);
}

}  // namespace kestrune::install::testing
