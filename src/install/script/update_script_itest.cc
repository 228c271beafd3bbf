#include "install/script/update_script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/script/signature_block.h"
#include "install/script/signing_test_support.h"
#include "install/files/storage_test_support.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::StorageTest;
namespace fs = std::filesystem;

std::string script_refused(const std::string& operation) {
  return "Windows could not complete the update " + operation + " operation.";
}

class UpdateScriptTest : public StorageTest {
 protected:
  fs::path private_file(const std::string& name, const std::string& content = "x") {
    const fs::path path = write(root_ / name, content);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  fs::path private_folder(const std::string& name) {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // A tools root whose `bin/sh` is the given script.
  UpdateScriptHost fake_shell(const std::string& body) {
    const fs::path shell = write(root_ / "tools/bin/sh", "#!/bin/sh\n" + body);
    ::chmod(shell.c_str(), 0755);
    return UpdateScriptHost{.tools_root = root_ / "tools"};
  }

  static void set_acl(const fs::path& path, const std::string& entry) {
    ASSERT_EQ(std::system(("setfacl -m '" + entry + "' '" + path.string() + "'").c_str()), 0);
  }

  // The text of an operation killed at a limit of `limit`.
  static std::string timed_out(std::chrono::seconds limit) {
    return "The sensor did not respond within " + std::to_string(limit.count()) +
           " seconds. Check the background service and try again.";
  }

  // Runs `attempt` with an operation time limit of 2 s, and again with twice the time
  // whenever the operation was killed before it had reached what the case is about
  // (`attempt` says whether it had, and checks the kill itself every time): a loaded
  // machine may not start a program within a short limit, which proves nothing. False
  // when even the longest limit was too short.
  static bool killed_once_reached(const std::function<bool(std::chrono::seconds limit)>& attempt) {
    for (std::chrono::seconds limit = 2s; limit <= 32s; limit *= 2) {
      SCOPED_TRACE("limit " + std::to_string(limit.count()) + " s");
      if (attempt(limit)) return true;
    }
    return false;
  }
};

TEST_F(UpdateScriptTest, PrivacyChecksNeedThisOwnerAndNoOtherAccess) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool is_private;
  };
  const Case cases[] = {
      {"private file", [&] { return private_file("file"); }, true},
      {"private folder", [&] { return private_folder("folder"); }, true},
      {"file of another owner",
       [&] {
         const fs::path path = private_file("foreign");
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       false},
      {"folder of another owner",
       [&] {
         const fs::path path = private_folder("foreign-folder");
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       false},
      {"owner without any access",
       [&] {
         const fs::path path = private_file("no-access");
         ::chmod(path.c_str(), 0);
         return path;
       },
       false},
      {"group may read",
       [&] {
         const fs::path path = private_file("group");
         ::chmod(path.c_str(), 0640);
         return path;
       },
       false},
      {"others may enter",
       [&] {
         const fs::path path = private_folder("others");
         ::chmod(path.c_str(), 0701);
         return path;
       },
       false},
      {"access entry for another account",
       [&] {
         const fs::path path = private_file("acl");
         set_acl(path, "u:65534:r");
         ::chmod(path.c_str(), 0600);
         return path;
       },
       false},
      {"inherited entry for another group",
       [&] {
         const fs::path path = private_folder("inheriting");
         EXPECT_EQ(std::system(("setfacl -d -m g:65534:rx '" + path.string() + "'").c_str()), 0);
         return path;
       },
       false},
      {"link to a private file",
       [&] {
         fs::create_symlink(private_file("target"), root_ / "link");
         return root_ / "link";
       },
       false},
      {"missing", [&] { return root_ / "missing"; }, false},
  };
  for (const Case& c : cases) {
    auto result = run_update_operation("identity", c.make());
    if (c.is_private) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(error_of(result), script_refused("identity")) << c.name;
    }
  }
}

// The access list check fails closed: when `getfacl` cannot run, nothing counts as
// private.
TEST_F(UpdateScriptTest, PrivacyIsRefusedWhenTheAccessListCannotBeRead) {
  const fs::path failing = write(root_ / "tools/usr/bin/getfacl", "#!/bin/sh\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  fs::create_directory_symlink("/usr/bin", root_ / "tools/bin");
  const UpdateScriptHost host{.tools_root = root_ / "tools"};
  const fs::path file = private_file("file");
  ASSERT_TRUE(run_update_operation("identity", file));  // the usual tools see a private file
  EXPECT_EQ(error_of(run_update_operation("identity", file, host)), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_operation("identity", private_folder("folder"), host)), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_operation("private-file", file, host)), script_refused("private-file"));
}

TEST_F(UpdateScriptTest, PrivateFileMakesOnlyPlainFilesOfThisAccountPrivate) {
  const fs::path shared = write(root_ / "shared", "x");
  ::chmod(shared.c_str(), 0666);
  set_acl(shared, "u:65534:rw");
  ASSERT_TRUE(run_update_operation("private-file", shared));
  auto ownership = os::inspect_ownership(shared);
  EXPECT_EQ(ownership->mode, 0600u);
  EXPECT_FALSE(ownership->extended_acl);

  const fs::path foreign = write(root_ / "foreign", "x");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_symlink(shared, root_ / "link");
  for (const fs::path& path : {foreign, private_folder("folder"), root_ / "link", root_ / "missing"}) {
    EXPECT_EQ(error_of(run_update_operation("private-file", path)), script_refused("private-file")) << path;
  }
  // The foreign file stays foreign.
  EXPECT_EQ(os::inspect_ownership(foreign)->owner, 65534u);
}

TEST_F(UpdateScriptTest, PathsAreDataNeverScript) {
  // Names a shell would treat as code, options or several words.
  const fs::path odd = root_ / "-rf $(touch injected) `touch injected`" / "it's \"quoted\";\nnext line" /
                       "desktop-update";
  ASSERT_TRUE(run_update_operation("directory", odd));
  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_EQ(os::inspect_ownership(odd)->mode, 0700u);
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(root_ / "injected"));

  const fs::path trailing_line_end = private_file("name ending in a line end\n");
  EXPECT_TRUE(run_update_operation("identity", trailing_line_end));
  // Without its line end the name is another, missing, file.
  EXPECT_FALSE(run_update_operation("identity", root_ / "name ending in a line end"));
}

TEST_F(UpdateScriptTest, UnknownOperationsAndBadInputFail) {
  const fs::path file = private_file("program.exe");
  for (const std::string operation : {"unknown", ""}) {
    EXPECT_EQ(error_of(run_update_operation(operation, file)), script_refused(operation)) << operation;
  }
  EXPECT_EQ(error_of(run_update_script(nlohmann::json{{"operation", "identity"}})), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_script(nlohmann::json{{"operation", "identity"}, {"path", 7}})), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_script(nlohmann::json::array())), script_refused(""));
  // A path that is not UTF-8 text cannot be written as JSON for the script.
  EXPECT_EQ(error_of(run_update_operation("identity", root_ / "\xFF\xFE")), script_refused("identity"));
}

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

// The shell runs with a fixed environment: the input, its search path and scratch
// folder, where the account's folders and user manager are, and nothing else of the
// program's environment (no start-up files, loader or OpenSSL settings, locale).
TEST_F(UpdateScriptTest, TheShellGetsTheInputInAFixedEnvironment) {
  const fs::path record = root_ / "record";
  UpdateScriptHost host = fake_shell("/usr/bin/env > '" + record.string() + ".env'\nprintf '%s\\n' \"$@\" > '" +
                                     record.string() + ".args'\n/usr/bin/stat -c %a \"$TMPDIR\" > '" + record.string() +
                                     ".scratch'\n");
  const std::map<std::string, std::string> kept = {
      {"HOME", (root_ / "home").string()},           {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()}, {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus"},
  };
  const std::map<std::string, std::string> dropped = {
      {"PSModulePath", "C:\\modules"}, {"BASH_ENV", "/tmp/evil"},     {"ENV", "/tmp/evil"},
      {"IFS", "x"},                    {"OPENSSL_CONF", "/tmp/evil"}, {"OPENSSL_MODULES", "/tmp/evil"},
      {"OPENSSL_ENGINES", "/tmp/evil"}, {"LD_LIBRARY_PATH", "/tmp/evil"}, {"LC_ALL", "de_DE.UTF-8"},
  };
  // The fixture keeps HOME and XDG_DATA_HOME already.
  for (const auto& [name, value] : kept) {
    if (name != "HOME" && name != "XDG_DATA_HOME") remember(name);
  }
  for (const auto& [name, value] : dropped) remember(name);
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : dropped) ::setenv(name.c_str(), value.c_str(), 1);
  const nlohmann::json input = {{"path", "/x/y"}, {"operation", "schedule"}, {"directory", "/x"}};
  auto result = run_update_script(input, host);
  ASSERT_TRUE(result) << result.error();

  std::map<std::string, std::string> environment;
  for (const std::string& line : kestrune::testing::read_lines(record.string() + ".env")) {
    const auto equals = line.find('=');
    // Test builds also hand the test's own settings to the fakes of a tools root.
    if (line.starts_with("KESTRUNE_TEST_") || line.starts_with("KESTRUNE_FAKE_")) continue;
    environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  std::map<std::string, std::string> expected = kept;
  expected["KESTRUNE_UPDATE_INPUT"] = R"({"directory":"/x","operation":"schedule","path":"/x/y"})";
  expected["PATH"] = (root_ / "tools/usr/bin").string() + ":" + (root_ / "tools/bin").string();
  // Set by the runner and the shell themselves.
  for (const char* name : {"KESTRUNE_TRUSTED_ROOTS", "KESTRUNE_PROCESS_TREE", "TMPDIR", "PWD"}) {
    ASSERT_TRUE(environment.contains(name)) << name;
    expected[name] = environment[name];
  }
  EXPECT_EQ(environment, expected);
  // The scratch folder was the operation's own, private, and is gone.
  EXPECT_EQ(read(record.string() + ".scratch"), "700\n");
  EXPECT_FALSE(fs::exists(environment["TMPDIR"]));
  EXPECT_EQ(read(record.string() + ".args"), "-c\n" + std::string(update_script_text()) + "\nkestrune-update\n");
}

TEST_F(UpdateScriptTest, RunnerFailuresHaveTheirOwnTexts) {
  EXPECT_EQ(error_of(run_update_operation("identity", root_, UpdateScriptHost{.tools_root = ""})), kNoToolsText);
  EXPECT_EQ(error_of(run_update_operation("identity", root_, UpdateScriptHost{.tools_root = root_ / "no-tools"})),
            kCannotStartScriptText);

  UpdateScriptHost chatty = fake_shell("/usr/bin/head -c 70000 /dev/zero\n");
  EXPECT_EQ(error_of(run_update_operation("identity", root_, chatty)), "Sensor response exceeded the size limit.");

  UpdateScriptHost quiet_failure = fake_shell("exit 9\n");
  EXPECT_EQ(error_of(run_update_operation("directory", root_, quiet_failure)), script_refused("directory"));
}

TEST_F(UpdateScriptTest, AShellThatNeverEndsIsRemovedWithEverythingItStarted) {
  const fs::path pid_file = root_ / "sleeper.pid";
  UpdateScriptHost host = fake_shell("/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  const bool reached = killed_once_reached([&](std::chrono::seconds limit) {
    fs::remove(pid_file);
    host.limit = limit;
    EXPECT_EQ(error_of(run_update_operation("identity", root_, host)), timed_out(limit));
    // The shell had started the sleeper once it had written the sleeper's whole line.
    const std::string noted = fs::exists(pid_file) ? read(pid_file) : "";
    if (!noted.ends_with('\n')) return false;
    const pid_t sleeper = std::stoi(noted);
    EXPECT_FALSE(os::process_alive(sleeper));
    return true;
  });
  EXPECT_TRUE(reached) << "the shell never started the sleeper before its limit";
}

}  // namespace
}  // namespace kestrune::install
