#pragma once

// Code-signing fixtures made with `openssl` at test time: certificate authorities,
// code-signing certificates and time-stamping authorities, and signing through the
// real `sign-program` tool. No key is ever committed. Included by tests only.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "install/script/signature_block.h"

namespace kestrune::install::testing {

namespace fs = std::filesystem;
using kestrune::testing::run_quietly;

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

// A serial number that no other certificate of an issuer shares, whichever process
// made the others (such as the build's signing kit).
inline std::string random_serial() {
  std::random_device device;
  const std::uint64_t serial = ((std::uint64_t{device()} << 32) | device()) >> 2;
  return std::to_string(serial + 1);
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
                    issuer.key.string() + "' -set_serial " + random_serial() + " -out '" +
                    issued.cert.string() + "' -days " + std::to_string(days) + " -extfile '" + extensions.string() + "'"));
  return issued;
}

// A fixture that only ever gets read, made once for the build folder rather than once
// per test: the folder `name` below the build's test-fixtures folder, which `make`
// fills when it is not there yet (true when it succeeded; a fixture that failed is
// not kept). `name` carries everything the fixture is made from.
// It is made in a folder of its own and renamed into place whole, so that tests
// running at once each see a whole fixture (the first rename wins; the others' work
// goes). Tests copy what they may change out of it. A fixture is named `family`-`key`:
// making one removes the family's others, made from an earlier build or day.
inline fs::path build_fixture(const std::string& family, const std::string& key,
                              const std::function<bool(const fs::path&)>& make) {
  const fs::path fixtures = fs::path(KESTRUNE_BUILD_DIR) / "test-fixtures";
  const std::string name = family + "-" + key;
  const fs::path folder = fixtures / name;
  if (fs::is_directory(folder)) return folder;
  const fs::path making = fixtures / (name + ".making-" + std::to_string(::getpid()));
  fs::remove_all(making);
  fs::create_directories(making);
  std::error_code error;
  if (make(making)) fs::rename(making, folder, error);
  fs::remove_all(making);
  if (!error && fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(fixtures, error)) {
      const std::string other = entry.path().filename().string();
      if (other != name && other.starts_with(family + "-") && other.find(".making-") == std::string::npos &&
          other.substr(family.size() + 1).find('-') == std::string::npos) {
        fs::remove_all(entry.path(), error);
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  return folder;
}

// Today's date (UTC) as YYYYMMDD, for fixtures whose certificates are valid from the
// day they are made.
inline std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &parts);
  return text;
}

// A trusted root with a code-signing certificate of "Marrowgate, Inc." and a
// time-stamping authority below it, and the roots file that test builds trust.
struct SigningKit {
  Credential root;
  Credential signer;
  Credential tsa;
  fs::path roots_file;

  // The kit's files in `folder`: a copy of the build's kit of the day, which is made
  // the first time a test asks for it.
  static SigningKit make(const fs::path& folder) {
    const fs::path made = build_fixture("signing-kit", utc_day(), [](const fs::path& into) {
      make_in(into);
      for (const char* file : {"root.crt", "root.key", "signer.crt", "signer.key", "tsa.crt", "tsa.key"}) {
        std::error_code error;
        if (fs::file_size(into / file, error) == 0 || error) return false;
      }
      return true;
    });
    fs::create_directories(folder);
    for (const char* name : {"root", "signer", "tsa"}) {
      for (const char* extension : {".crt", ".key"}) {
        const std::string file = std::string(name) + extension;
        std::error_code error;
        fs::copy_file(made / file, folder / file, fs::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << (made / file) << ": " << error.message();
      }
    }
    return at(folder);
  }

  // The kit whose files are in `folder`.
  static SigningKit at(const fs::path& folder) {
    SigningKit kit;
    kit.root = {folder / "root.crt", folder / "root.key"};
    kit.signer = {folder / "signer.crt", folder / "signer.key"};
    kit.tsa = {folder / "tsa.crt", folder / "tsa.key"};
    kit.roots_file = kit.root.cert;
    return kit;
  }

  // A new kit in `folder`.
  static SigningKit make_in(const fs::path& folder) {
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
  if (run_quietly({kSignProgram.string(), "--cert", signer.cert.string(), "--key", signer.key.string(), "--tsa-cert",
                    tsa.cert.string(), "--tsa-key", tsa.key.string(), file.string()}) != 0) {
    return false;
  }
  return at.empty() || restamp(file, tsa, at);
}

// The identity of a file of the build as the fixtures made from it are kept under: its
// path, size, inode and change time, so that a rebuilt file counts as another. Empty
// when it cannot be read.
inline std::string build_file_identity(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return "";
  return file.string() + "\n" + std::to_string(status.st_size) + "\n" + std::to_string(status.st_ino) + "\n" +
         std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

inline bool in_build_folder(const fs::path& file) {
  const std::string build = fs::path(KESTRUNE_BUILD_DIR).lexically_normal().string() + "/";
  return file.lexically_normal().string().starts_with(build);
}

// The file `name` that `prepare` makes from files of the build (`sources`; `how` names
// the way), signed by the kit: made once for each build of the sources and each kit,
// and shared by the tests as a read-only fixture; none (empty) when a source is not of
// the build.
inline fs::path signed_build_file(const SigningKit& kit, const std::vector<fs::path>& sources, const std::string& how,
                                  const std::string& name, const std::function<bool(const fs::path&)>& prepare) {
  std::string key = how;
  std::string paths;
  for (const fs::path& source : sources) {
    const std::string identity = build_file_identity(source);
    if (identity.empty() || !in_build_folder(source)) return {};
    key += "\n" + identity;
    paths += source.string() + "\n";
  }
  for (const fs::path& file : {kit.signer.cert, kit.signer.key, kit.tsa.cert, kit.tsa.key}) {
    key += "\n" + kestrune::testing::read_file(file);
  }
  const std::string family = "signed-" + how + "-" + std::to_string(std::hash<std::string>{}(paths));
  const fs::path folder = build_fixture(family, std::to_string(std::hash<std::string>{}(key)), [&](const fs::path& into) {
    const fs::path made = into / name;
    if (!prepare(made) || !sign_program(made, kit.signer, kit.tsa)) return false;
    kestrune::testing::write_file(into / "key", key);
    return true;
  });
  if (kestrune::testing::read_file(folder / "key") != key) return {};
  return folder / name;
}

// The file that `prepare` makes from the build's `source` (`how` names the way), signed
// by the kit, as above.
inline fs::path signed_build_file(const SigningKit& kit, const fs::path& source, const std::string& how,
                                  const std::function<bool(const fs::path&, const fs::path&)>& prepare) {
  return signed_build_file(kit, std::vector<fs::path>{source}, how, source.filename().string(),
                           [&](const fs::path& made) { return prepare(source, made); });
}

// The build's `source` signed by the kit, shared read-only (empty when `source` is not
// of the build).
inline fs::path signed_build_copy(const SigningKit& kit, const fs::path& source) {
  return signed_build_file(kit, source, "copy", [](const fs::path& from, const fs::path& to) {
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  });
}

// A signed copy of `source` at `target`.
inline fs::path signed_copy_of(const SigningKit& kit, const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  // A program of the build is signed once for all tests; a test's own file each time.
  if (const fs::path made = signed_build_copy(kit, source); !made.empty()) {
    fs::copy_file(made, target, fs::copy_options::overwrite_existing);
    return target;
  }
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

// What a program of the build prints for --update-build-info, read once for each build
// of it: kept in the build's test fixtures under the program's path, size, inode and
// change time, so that a rebuilt program is read afresh. For the programs a test only
// needs the versions of; a program the test installed or changed is read with
// `build_info_of`.
inline nlohmann::json build_info_of_build(const fs::path& program) {
  const std::string identity = build_file_identity(program);
  if (!in_build_folder(program) || identity.empty()) return build_info_of(program);
  const std::string family = "build-info-" + std::to_string(std::hash<std::string>{}(program.string()));
  const fs::path folder = build_fixture(family, std::to_string(std::hash<std::string>{}(identity)), [&](const fs::path& into) {
    kestrune::testing::write_file(into / "identity", identity);
    kestrune::testing::write_file(into / "build-info.json", build_info_of(program).dump());
    return true;
  });
  if (kestrune::testing::read_file(folder / "identity") != identity) return build_info_of(program);
  return nlohmann::json::parse(kestrune::testing::read_file(folder / "build-info.json"));
}

}  // namespace kestrune::install::testing
