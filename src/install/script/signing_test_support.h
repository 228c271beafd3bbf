#pragma once

// Code-signing fixtures made with `openssl` at test time: certificate authorities,
// code-signing certificates and time-stamping authorities, and signing through the
// real `sign-program` tool. No key is ever committed. Included by tests only.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "install/script/signature_block.h"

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

// The parts of a signed file's bytes: the signed bytes, the CMS signature and the
// time-stamp token; none when the bytes do not end in a signature block.
struct SignedParts {
  std::string content;
  std::string cms;
  std::string token;
};

inline std::optional<SignedParts> parts_of(const std::string& bytes) {
  if (bytes.size() < kSignatureTrailerSize) return std::nullopt;
  const std::string trailer = bytes.substr(bytes.size() - kSignatureTrailerSize);
  if (!trailer.starts_with(kSignatureMagic)) return std::nullopt;
  const std::size_t cms_size = std::stoul(trailer.substr(kSignatureMagic.size(), 10));
  const std::size_t token_size = std::stoul(trailer.substr(kSignatureMagic.size() + 11, 10));
  if (cms_size + token_size > bytes.size() - kSignatureTrailerSize) return std::nullopt;
  const std::size_t content_size = bytes.size() - kSignatureTrailerSize - token_size - cms_size;
  return SignedParts{bytes.substr(0, content_size), bytes.substr(content_size, cms_size),
                     bytes.substr(content_size + cms_size, token_size)};
}

// Replaces the time-stamp token of the signed `file` by one that `tsa` makes with its
// clock at `at`, over the same CMS signature.
inline bool restamp(const fs::path& file, const Credential& tsa, const std::string& at) {
  const auto parts = parts_of(kestrune::testing::read_file(file));
  if (!parts) return false;

  const fs::path scratch = file.parent_path() / (file.filename().string() + ".restamp");
  fs::create_directories(scratch);
  const fs::path cms = scratch / "cms.der";
  const fs::path config = scratch / "tsa.cnf";
  std::string config_text(kTimeStampAuthorityConfig);
  config_text.replace(config_text.find("SERIAL"), 6, (scratch / "serial").string());
  kestrune::testing::write_file(cms, parts->cms);
  kestrune::testing::write_file(config, config_text);
  const bool stamped =
      shell("openssl ts -query -data '" + cms.string() + "' -sha256 -cert -out '" + (scratch / "query.tsq").string() + "'") &&
      shell(clock_at(at) + "openssl ts -reply -config '" + config.string() + "' -queryfile '" +
            (scratch / "query.tsq").string() + "' -signer '" + tsa.cert.string() + "' -inkey '" + tsa.key.string() +
            "' -token_out -out '" + (scratch / "token.der").string() + "'");
  if (stamped) {
    kestrune::testing::write_file(
        file, parts->content + signature_block(parts->cms, kestrune::testing::read_file(scratch / "token.der")));
  }
  fs::remove_all(scratch);
  return stamped;
}

inline const fs::path kSignProgram = fs::path(KESTRUNE_TOOLS_DIR) / "sign-program";

// Signs `file` in place with the real tool; the time stamp says `at` when given.
// The tool itself always runs on the real clock (a sanitizer build cannot take the
// clock library's preload): for another time, its stamp is replaced by one that the
// same authority made with its clock set to `at`.
inline bool sign_program(const fs::path& file, const Credential& signer, const Credential& tsa,
                         const std::string& at = "") {
  if (!shell("'" + kSignProgram.string() + "' --cert '" + signer.cert.string() + "' --key '" + signer.key.string() +
             "' --tsa-cert '" + tsa.cert.string() + "' --tsa-key '" + tsa.key.string() + "' '" + file.string() + "'")) {
    return false;
  }
  return at.empty() || restamp(file, tsa, at);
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
