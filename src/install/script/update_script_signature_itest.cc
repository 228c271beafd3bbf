// The update script's `signature` operation: only a time-stamped signature of the
// maker from a trusted root passes, whatever the user's environment says, the file
// judged is the one the caller holds, and an operation that cannot run is never a
// verdict on the file. Also the maker's signing tool and the developer's tool.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/files/storage_test_support.h"
#include "install/script/signature_block.h"
#include "install/script/signing_test_support.h"
#include "install/script/update_script.h"
#include "install/script/update_script_test_support.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::script_refused;
using testing::UpdateScriptTest;
namespace fs = std::filesystem;

class SignatureTest : public UpdateScriptTest {
 protected:
  void SetUp() override {
    UpdateScriptTest::SetUp();
    for (const char* name : {"TMPDIR", "SSL_CERT_DIR", "SSL_CERT_FILE", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
      remember(name);
    }
    kit_ = testing::SigningKit::make(root_ / "kit");
    ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.c_str(), 1);
    // The check's scratch space, which must stay empty.
    fs::create_directories(scratch());
    ::setenv("TMPDIR", scratch().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRUNE_TEST_SIGNING_ROOTS");
    UpdateScriptTest::TearDown();
  }

  // A copy of a small real program, signed as given.
  fs::path signed_program(const std::string& name, const testing::Credential& signer,
                          const testing::Credential& tsa) {
    const fs::path program = root_ / name;
    fs::copy_file("/usr/bin/true", program);
    EXPECT_TRUE(testing::sign_program(program, signer, tsa)) << name;
    return program;
  }

  // A tools root in which `tool` notes that it started, then never ends; every other
  // program is the system's.
  UpdateScriptHost hanging(const std::string& tool, std::chrono::seconds limit) {
    const fs::path tools = root_ / ("tools-" + tool);
    fs::create_directories(tools / "usr/bin");
    fs::create_directory_symlink("/usr/bin", tools / "bin");
    write(tools / "usr/bin" / tool, "#!/bin/sh\n: > '" + started(tool).string() + "'\nexec /bin/sleep 600\n");
    ::chmod((tools / "usr/bin" / tool).c_str(), 0755);
    return UpdateScriptHost{.tools_root = tools, .limit = limit};
  }
  fs::path started(const std::string& tool) const { return root_ / (tool + "-started"); }

  testing::SigningKit kit_;
  fs::path scratch() const { return root_ / "scratch"; }
};

TEST_F(SignatureTest, OnlyATimeStampedMarrowgateSignatureFromATrustedRootPasses) {
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  const testing::Credential other_root = testing::make_root(other, "other-root");
  const testing::Credential other_signer =
      testing::issue(other_root, other, "signer", "/O=Marrowgate, Inc./CN=Marrowgate, Inc.", "codeSigning");
  const testing::Credential other_tsa = testing::issue(other_root, other, "tsa", "/CN=Other TSA", "critical,timeStamping");
  const testing::Credential other_company =
      testing::issue(kit_.root, other, "company", "/O=Marrowgate, Inc. Ltd/CN=Marrowgate, Inc.", "codeSigning");
  const testing::Credential mail_only =
      testing::issue(kit_.root, other, "mail", "/O=Marrowgate, Inc./CN=Marrowgate, Inc.", "emailProtection");

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool valid;
  };
  const Case cases[] = {
      {"signed", [&] { return signed_program("signed", kit_.signer, kit_.tsa); }, true},
      {"copy of a signed file",
       [&] {
         fs::copy_file(signed_program("original", kit_.signer, kit_.tsa), root_ / "copy");
         return root_ / "copy";
       },
       true},
      {"unsigned", [&] { return private_file("unsigned", "plain bytes"); }, false},
      {"signer of another root", [&] { return signed_program("other-root", other_signer, kit_.tsa); }, false},
      {"time stamp of another root", [&] { return signed_program("other-tsa", kit_.signer, other_tsa); }, false},
      {"another organisation", [&] { return signed_program("company", other_company, kit_.tsa); }, false},
      {"certificate not for code", [&] { return signed_program("mail", mail_only, kit_.tsa); }, false},
      {"one byte changed",
       [&] {
         const fs::path program = signed_program("changed", kit_.signer, kit_.tsa);
         std::string bytes = read(program);
         bytes[100] ^= 1;
         return write(program, bytes);
       },
       false},
      {"block cut short",
       [&] {
         const fs::path program = signed_program("short", kit_.signer, kit_.tsa);
         const std::string bytes = read(program);
         return write(program, bytes.substr(0, bytes.size() - 45) + bytes.substr(bytes.size() - 44));
       },
       false},
      {"block's last line end a NUL character",
       [&] {
         const fs::path program = signed_program("nul-end", kit_.signer, kit_.tsa);
         std::string bytes = read(program);
         bytes.back() = '\0';
         return write(program, bytes);
       },
       false},
      {"no time stamp",
       [&] {
         const fs::path program = private_file("no-stamp", "program bytes");
         const fs::path cms = root_ / "no-stamp.der";
         EXPECT_TRUE(testing::shell("openssl cms -sign -binary -md sha256 -in '" + program.string() + "' -signer '" +
                                    kit_.signer.cert.string() + "' -inkey '" + kit_.signer.key.string() +
                                    "' -outform DER -out '" + cms.string() + "'"));
         return write(program, read(program) + signature_block(read(cms), ""));
       },
       false},
      {"time stamp over another signature",
       [&] {
         const std::string stamped = read(signed_program("stamped", kit_.signer, kit_.tsa));
         const fs::path program = signed_program("restamped", kit_.signer, kit_.tsa);
         std::string bytes = read(program);
         // Swap in the token of the other file (same size: both are stamped by one TSA).
         const std::size_t token = 44 + std::stoul(stamped.substr(stamped.size() - 11, 10));
         bytes.replace(bytes.size() - token, token - 44, stamped.substr(stamped.size() - token, token - 44));
         return write(program, bytes);
       },
       false},
      {"folder", [&] { return private_folder("folder"); }, false},
      {"missing", [&] { return root_ / "missing"; }, false},
      {"link to a signed file",
       [&] {
         fs::create_symlink(signed_program("linked", kit_.signer, kit_.tsa), root_ / "link");
         return root_ / "link";
       },
       false},
  };
  // What OpenSSL would read from the user's environment changes nothing: the other
  // root in the certificate folder and file is not trusted, and settings that name a
  // missing file or load code are not read.
  const fs::path system_roots = root_ / "system-roots";
  fs::create_directories(system_roots);
  fs::copy_file(other_root.cert, system_roots / "other-root.pem");
  ASSERT_TRUE(testing::shell("openssl rehash '" + system_roots.string() + "'"));
  const fs::path loading = write(root_ / "loading.cnf",
                                 "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nextra = extra\n"
                                 "[extra]\nmodule = " + (root_ / "missing/extra.so").string() + "\nactivate = 1\n");
  struct Environment {
    const char* name;
    std::vector<std::pair<const char*, fs::path>> variables;
  };
  const Environment environments[] = {
      {"", {}},
      {", other roots in the environment", {{"SSL_CERT_DIR", system_roots}, {"SSL_CERT_FILE", other_root.cert}}},
      {", missing OpenSSL files in the environment",
       {{"OPENSSL_CONF", root_ / "missing.cnf"}, {"OPENSSL_MODULES", root_ / "missing"}, {"OPENSSL_ENGINES", root_ / "missing"}}},
      {", OpenSSL settings that load a module", {{"OPENSSL_CONF", loading}}},
  };
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(c.make());
  for (const Environment& environment : environments) {
    for (const auto& [name, value] : environment.variables) ::setenv(name, value.c_str(), 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string name = c.name + std::string(environment.name);
      auto result = run_update_operation("signature", paths[i]);
      if (c.valid) {
        EXPECT_TRUE(result) << name << ": " << result.error();
      } else {
        EXPECT_EQ(error_of(result), script_refused("signature")) << name;
      }
      EXPECT_TRUE(names_in(scratch()).empty()) << name;
    }
    for (const auto& [name, value] : environment.variables) ::unsetenv(name);
  }
}

// Certificates and stamps of earlier years, made with a clock set back: a root from
// 2020, a signer valid from 2020 for eight years and a time-stamping authority valid
// for one year from March 2021.
TEST_F(SignatureTest, AStampOutlivesItsAuthoritysCertificateButMustFallWithinIt) {
  const fs::path past = root_ / "past";
  fs::create_directories(past);
  const testing::Credential root = testing::make_root(past, "root", "2020-01-01 12:00:00");
  const testing::Credential signer = testing::issue(root, past, "signer", "/O=Marrowgate, Inc./CN=Marrowgate, Inc.",
                                                    "codeSigning", "2020-01-01 12:00:00", 3000);
  const testing::Credential tsa =
      testing::issue(root, past, "tsa", "/CN=Past TSA", "critical,timeStamping", "2021-03-01 12:00:00", 365);
  ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", root.cert.c_str(), 1);

  struct Case {
    const char* stamped_at;
    bool valid;
  };
  const Case cases[] = {
      {"2021-06-01 12:00:00", true},   // the authority's certificate has long expired since
      {"2022-06-01 12:00:00", false},  // after the authority's certificate expired
      {"2021-01-01 12:00:00", false},  // before it was valid
  };
  for (const Case& c : cases) {
    const fs::path program = root_ / "program";
    fs::copy_file("/usr/bin/true", program, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(testing::sign_program(program, signer, tsa, c.stamped_at)) << c.stamped_at;
    auto result = run_update_operation("signature", program);
    if (c.valid) {
      EXPECT_TRUE(result) << c.stamped_at << ": " << result.error();
    } else {
      EXPECT_EQ(error_of(result), script_refused("signature")) << c.stamped_at;
    }
  }
}

TEST_F(SignatureTest, TheFileJudgedIsTheOneTheCallerHolds) {
  const fs::path program = signed_program("program", kit_.signer, kit_.tsa);
  const fs::path unsigned_file = private_file("unsigned", "plain bytes");
  const fs::path moved_in = signed_program("moved-in", kit_.signer, kit_.tsa);

  auto held_signed = os::open_read_no_follow(program);
  auto held_unsigned = os::open_read_no_follow(unsigned_file);
  ASSERT_TRUE(held_signed && held_unsigned);
  // The paths now name the other files.
  fs::rename(unsigned_file, root_ / "swap");
  fs::rename(program, unsigned_file);
  fs::rename(root_ / "swap", program);
  fs::remove(moved_in);

  ASSERT_EQ(::lseek(held_signed->get(), 7, SEEK_SET), 7);
  EXPECT_TRUE(check_program_signature(held_signed->get()));
  EXPECT_EQ(::lseek(held_signed->get(), 0, SEEK_CUR), 7);
  EXPECT_EQ(error_of(check_program_signature(held_unsigned->get())), script_refused("signature"));
  EXPECT_EQ(error_of(check_program_signature(-1)), script_refused("signature"));
}

// An operation killed at its time limit, while a program it started still runs,
// leaves nothing behind.
TEST_F(SignatureTest, NothingIsLeftBehindWhenAnOperationIsKilled) {
  const fs::path program = signed_program("program", kit_.signer, kit_.tsa);
  const fs::path updates = private_folder("updates");
  struct Case {
    const char* operation;
    const char* hanging_tool;
  };
  const Case cases[] = {{"signature", "openssl"}, {"schedule", "systemctl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    UpdateScriptHost host = hanging(c.hanging_tool, 2s);
    const nlohmann::json schedule = {{"operation", "schedule"},
                                     {"path", (updates / ("worker-" + std::string(40, 'a') + ".exe")).string()},
                                     {"directory", updates.string()}};
    const bool reached = killed_once_reached([&](std::chrono::seconds limit) {
      fs::remove(started(c.hanging_tool));
      host.limit = limit;
      auto killed = std::string(c.operation) == "signature" ? run_update_operation("signature", program, host)
                                                            : run_update_script(schedule, host);
      EXPECT_EQ(error_of(killed), timed_out(limit));
      EXPECT_TRUE(names_in(scratch()).empty());
      return fs::exists(started(c.hanging_tool));
    });
    EXPECT_TRUE(reached) << "the operation never reached " << c.hanging_tool << " before its limit";
  }
}

// A scratch folder that cannot take the check's copies (a full file system) is the
// operation's own failure to run, never a verdict on the file: the good file that was
// "unsigned" then passes once there is room again. The schedule operation's units
// go the same way.
TEST_F(SignatureTest, AFullScratchFolderIsTheOperationsFailureNeverAVerdict) {
  const fs::path program = signed_program("program", kit_.signer, kit_.tsa);
  const fs::path full = root_ / "full";
  fs::create_directories(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "a small file system cannot be mounted here (mount needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  ::setenv("TMPDIR", full.c_str(), 1);
  {
    // Filled to its last block.
    os::FileHandle fill(::open((full / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fill);
    const std::string block(4096, 'x');
    while (::write(fill.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  const fs::path updates = private_folder("updates");
  const nlohmann::json schedule = {{"operation", "schedule"},
                                   {"path", (updates / ("worker-" + std::string(40, 'a') + ".exe")).string()},
                                   {"directory", updates.string()}};
  const UpdateScriptHost host = hanging("systemctl", 30s);
  auto held = os::open_read_no_follow(program);
  ASSERT_TRUE(held);
  auto judged = judge_program_signature(held->get());
  EXPECT_EQ(error_of(judged), kCannotStartScriptText);
  EXPECT_EQ(error_of(run_update_operation("signature", program)), kCannotStartScriptText);
  EXPECT_EQ(error_of(run_update_script(schedule, host)), kCannotStartScriptText);
  EXPECT_FALSE(fs::exists(started("systemctl"))) << "the schedule went no further";
  EXPECT_EQ(names_in(full), std::vector<std::string>{"fill"}) << "the scratch folders went";

  fs::remove(full / "fill");
  judged = judge_program_signature(held->get());
  ASSERT_TRUE(judged) << judged.error();
  EXPECT_TRUE(*judged);
  EXPECT_EQ(error_of(run_update_operation("signature", program)), "(succeeded)");
}

// An attacker who can write the file puts a genuine signature in place of a look-alike
// one while the check runs. The file holds content signed by an untrusted certificate
// of "Marrowgate, Inc.", that signature padded to the size of a genuine file's one, and
// the genuine file's time stamp; the genuine signature is then written over the
// look-alike one in place, at moments spread over the whole check. Every step of the
// check must judge the same signature, so no moment lets the content pass.
TEST_F(SignatureTest, ASignatureRewrittenWhileTheCheckRunsNeverPasses) {
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  const testing::Credential lookalike_root = testing::make_root(other, "root");
  const testing::Credential lookalike =
      testing::issue(lookalike_root, other, "signer", "/O=Marrowgate, Inc.", "codeSigning");
  const auto genuine = testing::parts_of(read(signed_program("genuine", kit_.signer, kit_.tsa)));
  const fs::path forged_program = root_ / "forged";
  fs::copy_file("/usr/bin/false", forged_program);
  ASSERT_TRUE(testing::sign_program(forged_program, lookalike, kit_.tsa));
  const auto forged = testing::parts_of(read(forged_program));
  ASSERT_TRUE(genuine && forged);
  ASSERT_LE(forged->cms.size(), genuine->cms.size());
  // A DER reader stops at the end of the signature: the padding is never read.
  const std::string padded = forged->cms + std::string(genuine->cms.size() - forged->cms.size(), '\0');
  const std::string before = forged->content + signature_block(padded, genuine->token);
  const std::string after = forged->content + signature_block(genuine->cms, genuine->token);

  // Neither state of the file passes on its own.
  const fs::path target = write(root_ / "target", after);
  EXPECT_EQ(error_of(run_update_operation("signature", target)), script_refused("signature"));
  write(target, before);
  auto started_at = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run_update_operation("signature", target)), script_refused("signature"));
  // The shortest check seen so far: the rewrites are spread over most of it.
  auto shortest = std::chrono::steady_clock::now() - started_at;

  const os::UniqueFd writer(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const auto rewrite = [&](const std::string& signature) {
    return ::pwrite(writer.get(), signature.data(), signature.size(), static_cast<off_t>(forged->content.size())) ==
           static_cast<ssize_t>(signature.size());
  };
  // At least kTrials trials, and more while fewer than half of the rewrites landed
  // while a check ran: on a loaded machine the attacker may wake after the check has
  // ended, and such a trial proves nothing.
  constexpr int kTrials = 40;
  constexpr int kMostTrials = 10 * kTrials;
  int trials = 0;
  int passed = 0;
  int landed = 0;
  for (; (trials < kTrials || landed < kTrials / 2) && trials < kMostTrials; ++trials) {
    ASSERT_TRUE(rewrite(padded));
    const auto delay = shortest * 8 / 10 * (trials % kTrials) / kTrials;
    std::chrono::steady_clock::time_point rewritten_at;
    started_at = std::chrono::steady_clock::now();
    // The attacker acts at a moment of its choosing, not on any event of the check.
    std::thread attacker([&] {
      std::this_thread::sleep_until(started_at + delay);
      rewritten_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(rewrite(genuine->cms));
    });
    const bool passes = run_update_operation("signature", target).has_value();
    const auto ended_at = std::chrono::steady_clock::now();
    attacker.join();
    shortest = std::min(shortest, ended_at - started_at);
    passed += passes ? 1 : 0;
    landed += rewritten_at < ended_at ? 1 : 0;
  }
  EXPECT_EQ(passed, 0) << "of " << trials << " trials";
  EXPECT_GE(landed, kTrials / 2) << "of " << trials << " rewrites landed while the check ran";
}

// The maker's signing tool signs only with a code-signing key that belongs to its
// certificate and a time-stamping authority; whatever it refuses, the file stays as it
// was and nothing is left beside it.
TEST_F(SignatureTest, TheSigningToolRefusesWhatItCannotSignAndLeavesTheFileAsItWas) {
  const fs::path folder = root_ / "to-sign";
  const fs::path not_a_certificate = private_file("not-a-certificate.crt", "plain text\n");
  struct Case {
    const char* name;
    testing::Credential signer;
    testing::Credential tsa;
  };
  const Case cases[] = {
      {"a certificate that is not one", {not_a_certificate, kit_.signer.key}, kit_.tsa},
      {"a key of another certificate", {kit_.signer.cert, kit_.tsa.key}, kit_.tsa},
      {"a missing key", {kit_.signer.cert, root_ / "missing.key"}, kit_.tsa},
      {"an authority without the time-stamping usage", kit_.signer, kit_.signer},
      {"an authority's key of another certificate", kit_.signer, {kit_.tsa.cert, kit_.signer.key}},
  };
  const std::string original = read("/usr/bin/true");
  for (const Case& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path program = folder / "program";
    fs::copy_file("/usr/bin/true", program);
    EXPECT_FALSE(testing::sign_program(program, c.signer, c.tsa)) << c.name;
    EXPECT_EQ(read(program), original) << c.name;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"program"}) << c.name;
  }
  // A folder is not signed.
  EXPECT_FALSE(testing::sign_program(folder, kit_.signer, kit_.tsa));
}

TEST_F(SignatureTest, ASignedProgramStillRunsAndNeedsTrustedRoots) {
  const fs::path program = signed_program("program", kit_.signer, kit_.tsa);
  EXPECT_EQ(std::system(("'" + program.string() + "'").c_str()), 0);
  ASSERT_TRUE(run_update_operation("signature", program));
  // Without the test roots, this build trusts no root at all.
  ::unsetenv("KESTRUNE_TEST_SIGNING_ROOTS");
  EXPECT_EQ(error_of(run_update_operation("signature", program)), script_refused("signature"));
}

TEST_F(SignatureTest, TheDevelopersToolPrintsTheOutcomeWithTheScriptsOwnText) {
  const fs::path program = signed_program("program", kit_.signer, kit_.tsa);
  const std::string tool = "'" + std::string(KESTRUNE_TOOLS_DIR) + "/update-storage' op signature '" +
                           program.string() + "' >'" + (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "'";
  ASSERT_EQ(std::system(tool.c_str()), 0);
  EXPECT_EQ(read(root_ / "out"), "The update signature operation succeeded.\n");

  std::string bytes = read(program);
  bytes[10] ^= 1;
  write(program, bytes);
  EXPECT_NE(std::system(tool.c_str()), 0);
  EXPECT_EQ(read(root_ / "out"), "");
  EXPECT_EQ(read(root_ / "err"),
            "The installer does not have a valid timestamped Marrowgate signature.\n" + script_refused("signature") + "\n");
}

}  // namespace
}  // namespace kestrune::install
