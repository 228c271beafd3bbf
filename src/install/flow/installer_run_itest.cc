// The signed installer run, the installed-runtime check and process starts, with a
// compiled fake installer carrying a real newer build of the program.
#include "install/service/installer_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/flow/installer_test_support.h"
#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "install/files/updater_files.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::InstallerTest;
using testing::kBuild;
using testing::kFakes;
using testing::refused;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(InstallerTest, TheSignedInstallerInstallsTheNewerBuildAndTheCheckSeesIt) {
  const fs::path program = install_current();
  const fs::path next = signed_copy(kFakes / "kestrune-desktop-next", root_ / "next/kestrune-desktop");
  update::Pending working = stage(next, kFakes / "fake-sensor-next", "success");

  // Before the run, the check must succeed yet answer "not installed". This separates a program
  // that still reports an earlier build from a check that could not read the program at all.
  auto before = check_installed_runtime(program, working);
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->installed);

  auto ran = run_signed_installer(update_dir_, program, working, run_options());
  ASSERT_TRUE(ran) << ran.error();
  // The fake installer records each run as one JSON line in installer.jsonl. The first run's argv
  // must be exactly the silent flag, the update flag and the folder argument, in that order. The
  // folder argument is built as installer_directory_argument builds it: "/D=" followed by the
  // unquoted path.
  EXPECT_EQ(json::parse(kestrune::testing::read_lines(root_ / "installer.jsonl").at(0))["argv"],
            json({"/S", "/UPDATE", "/D=" + app_.string()}));
  auto after = check_installed_runtime(program, working);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->installed);
  // The build the check reports after the run must equal next_build_ as JSON, so the real newer
  // build put in place by the fake installer is what the check sees.
  EXPECT_TRUE(update::json_equal(after->build, next_build_));
}

TEST_F(InstallerTest, FailedOrUnprovedInstallersAreReported) {
  const fs::path program = install_current();
  const fs::path small = signed_copy("/usr/bin/true", root_ / "small/kestrune-desktop");
  struct Case {
    const char* name;
    std::function<update::Pending()> prepare;
    // The deadline passed to run_options. Only the "hang" case uses a short one, so that its run
    // gives up quickly instead of waiting the full 900 s.
    std::chrono::nanoseconds limit;
    std::string text;
  };
  const Case cases[] = {
      {"exit 1", [&] { return stage(small, small, "exit", 1); }, 900s, std::string(kInstallerFailedText)},
      {"still running at the deadline", [&] { return stage(small, small, "hang"); }, 300ms,
       std::string(kInstallerStillRunningText)},
      {"missing installer",
       [&] {
         auto working = stage(small, small, "success");
         // The file is removed after staging, so the pending release still names an installer that
         // is no longer there. The run must report it as unavailable.
         fs::remove(update_dir_ / "installer.exe");
         return working;
       },
       900s, std::string(kInstallerUnavailableText)},
      {"installer replaced after staging",
       [&] {
         auto working = stage(small, small, "success");
         std::string bytes = read(update_dir_ / "installer.exe");
         // Flipping one bit in the middle byte after staging keeps the size but changes the
         // digest. The run answers with the download-failed text, so the bytes are checked again
         // at run time and not only when they were staged.
         bytes[bytes.size() / 2] ^= 1;
         write(update_dir_ / "installer.exe", bytes);
         return working;
       },
       900s, update::kDownloadFailedText},
      {"installer without a program signature",
       [&] {
         const fs::path packed = update_dir_ / "installer.exe";
         // Pack mode writes installer.exe directly, and no signing step follows. Because
         // pending_for describes exactly these bytes, the digest matches, and only the signature
         // check is left to refuse the file.
         const std::string pack = "'" + (kFakes / "fake-installer").string() + "' --pack '" + packed.string() +
                                  "' --program '" + small.string() + "' --sensor '" + small.string() + "'";
         EXPECT_EQ(std::system(pack.c_str()), 0);
         return pending_for(read(packed), next_build_);
       },
       900s, refused("signature")},
      {"release no later than the staging build",
       [&] {
         auto working = stage(small, small, "success");
         // With previous set to next_build_, the release is no later than the build that staged
         // it, so the run stops with the order text.
         working.previous = next_build_;
         return working;
       },
       900s, std::string(kNoLaterOrderText)},
      // Last: it leaves half a program behind.
      {"dies half-way", [&] { return stage(small, small, "crash"); }, 900s, std::string(kInstallerFailedText)},
  };
  for (const Case& c : cases) {
    // Each case starts with no installer.jsonl, so no record from an earlier case remains.
    fs::remove(root_ / "installer.jsonl");
    const update::Pending working = c.prepare();
    EXPECT_EQ(error_of(run_signed_installer(update_dir_, program, working, run_options(c.limit))), c.text) << c.name;
    // Ends whatever fake installer a case left behind, such as the hung one, before the next case
    // stages again.
    stop_installer();
    // Nothing was installed over the current program (but by the installer that died).
    if (std::string_view(c.name) != "dies half-way") {
      // Every refused or failed case must leave the current program's build info unchanged. Only
      // the crash case is exempt, because it has already overwritten part of the program; for the
      // same reason it comes last.
      EXPECT_TRUE(update::json_equal(build_info_of(program), current_build_)) << c.name;
    }
  }
}

TEST_F(InstallerTest, TheInstalledRuntimeIsJudgedAgainstTheRelease) {
  const json previous = {{"version", "1.1"}, {"x", 1}};
  const json release = {{"version", "1.2"}, {"x", 1}};
  const json later = {{"version", "1.3"}};
  const json older = {{"version", "1.0"}};
  const json other_metadata = {{"version", "1.2"}, {"x", 2}};
  const json not_yet = "not yet";
  const json installed_release = {{"installed", release}};
  struct Case {
    const char* name;
    std::string program;  // printed for --update-build-info; "" = the program fails
    json sensor;          // printed for build-info; null = the sensor fails
    bool install_started;
    std::string build_json;  // "" = no build.json
    json outcome;            // a failure text, "not yet", or {"installed": build}
    bool sensor_folder = false;  // the sensor under sensor/ instead of runtime/
  };
  // "Installed" needs the program and the sensor to both report the release or a later one. A
  // sensor one build behind gives "not yet" for the release, but a sensor-incomplete error for a
  // later release: for example, 1.3 with a 1.1 sensor fails, while 1.2 with a 1.1 sensor waits.
  // When the program cannot report, build.json decides: missing, the release or the previous build
  // gives "not yet"; another build or unreadable JSON is an error.
  const Case cases[] = {
      {"release and its sensor", release.dump(), release, false, "", installed_release},
      {"release, sensor still the previous build", release.dump(), previous, false, "", not_yet},
      {"still the staging build", previous.dump(), previous, false, "", not_yet},
      {"a later release with its sensor", later.dump(), later, false, "", json{{"installed", later}}},
      {"a later release, sensor incomplete", later.dump(), previous, false, "", std::string(kSensorIncompleteText)},
      {"an older third version", older.dump(), older, false, "", std::string(kInstalledChangedText)},
      {"same version, other metadata", other_metadata.dump(), other_metadata, false, "",
       std::string(kDifferentMetadataText)},
      {"version is no text", R"({"version":12})", nullptr, false, "", std::string(kInstalledInvalidText)},
      {"output is no JSON", "installed", nullptr, false, "", std::string(kInstalledInvalidText)},
      {"program cannot report, not started", "", nullptr, false, "", std::string(kCannotReadInstalledText)},
      {"half installed, no build.json", "", nullptr, true, "", not_yet},
      {"half installed, build.json of the release", "", nullptr, true, release.dump(), not_yet},
      {"half installed, build.json of the previous build", "", nullptr, true, previous.dump(), not_yet},
      {"half installed, build.json of another build", "", nullptr, true, later.dump(),
       std::string(kAnotherBuildText)},
      {"half installed, unreadable build.json", "", nullptr, true, "{", std::string(kCannotReadStateText)},
      {"sensor in the sensor folder", release.dump(), release, false, "", installed_release, true},
  };
  for (const Case& c : cases) {
    // A fresh private app folder for each case, so no sensor, program or build.json from the
    // previous case remains.
    fs::remove_all(app_);
    private_folder(app_);
    const fs::path program = app_ / "kestrune-desktop";
    // The script prints c.program. It exits 1 when that text is empty, which makes the program
    // fail to report.
    script_program(program, c.program, c.program.empty() ? 1 : 0);
    const fs::path sensor = app_ / (c.sensor_folder ? "sensor" : "runtime") / "kestrune.exe";
    // The fake sensor prints its JSON and exits 0; for a null sensor it prints an empty line and
    // exits 1.
    write(sensor, "#!/bin/sh\nprintf '%s\\n' '" + (c.sensor.is_null() ? std::string() : c.sensor.dump()) + "'\nexit " +
                      (c.sensor.is_null() ? "1" : "0") + "\n");
    ::chmod(sensor.c_str(), 0755);
    if (!c.build_json.empty()) write(app_ / "build.json", c.build_json);

    // Every case judges the same release, 1.2 with build `release`, staged over `previous`. Only
    // install_started and the files on disk differ between cases.
    update::Pending working;
    working.release.version = "1.2";
    working.release.build = release;
    working.previous = previous;
    working.install_started = c.install_started;
    auto outcome = check_installed_runtime(program, working);
    // The check's result is folded into one JSON value shaped like the table's outcome column: an
    // error text, "not yet", or {"installed": build}.
    json seen;
    if (!outcome) {
      seen = outcome.error();
    } else if (!outcome->installed) {
      seen = not_yet;
    } else {
      seen = {{"installed", outcome->build}};
    }
    EXPECT_EQ(seen, c.outcome) << c.name;
  }
}

// "In use" is the run of the installer that an installation started, and nothing else:
// not a process it left running, nor one that runs the file itself or holds it open, nor
// a lock on the file.
TEST_F(InstallerTest, TheRetainedInstallerIsInUseExactlyWhileTheInstallerItselfRuns) {
  const fs::path installer = update_dir_ / "installer.exe";
  const fs::path program = install_current();
  const fs::path small = signed_copy("/usr/bin/true", root_ / "small/kestrune-desktop");
  EXPECT_TRUE(inspect_retained_installer(installer)) << "missing";
  const fs::path linger = private_folder(root_ / "linger");
  ::setenv("KESTRUNE_FAKE_INSTALLER_LINGER", linger.c_str(), 1);
  const auto lingering = [&] {
    std::vector<pid_t> pids;
    // Any pids read are also added to started_, where the test records the other processes it
    // starts.
    for (const auto& line : kestrune::testing::read_lines(linger / "lingering.pid")) pids.push_back(std::stoi(line));
    started_.insert(started_.end(), pids.begin(), pids.end());
    return pids;
  };

  // An installer that the installation gave up waiting for: in use until it ends.
  update::Pending working = stage(small, small, "hang");
  // The "hang" installer outlives the 300 ms limit, so the run gives up while the installer keeps
  // running.
  EXPECT_EQ(error_of(run_signed_installer(update_dir_, program, working, run_options(300ms))),
            kInstallerStillRunningText);
  // While that installer runs, the inspection answers busy.
  EXPECT_EQ(error_of(inspect_retained_installer(installer)), kBusyText) << "running on its own";
  bool refused = false;
  // A second installation also answers busy without marking the file refused. installer.jsonl
  // still holds one line, so it never started the installer again.
  EXPECT_EQ(error_of(run_signed_installer(update_dir_, program, working, run_options(300ms), &refused)), kBusyText)
      << "a second installation";
  EXPECT_FALSE(refused);
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "installer.jsonl").size(), 1u) << "one installer run";
  stop_installer();
  // Its keeper ends right after it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls every 5 ms for up to 60 s, because the process keeping the installer marked in use ends
  // only some time after the installer is stopped.
  while (!inspect_retained_installer(installer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(inspect_retained_installer(installer)) << "ended";

  // Installers that leave a process running, which keeps all it inherited: in use only
  // until the installer itself has ended.
  for (const auto& [behaviour, outcome] : {std::pair<const char*, std::string>{"service", "(succeeded)"},
                                          {"service-exit", std::string(kInstallerFailedText)}}) {
    fs::remove(root_ / "installer.jsonl");
    working = stage(small, small, behaviour);
    EXPECT_EQ(error_of(run_signed_installer(update_dir_, program, working, run_options())), outcome) << behaviour;
    const Status after = inspect_retained_installer(installer);
    EXPECT_TRUE(after) << behaviour << ": " << error_of(after);
  }
  // Waits until both left-behind processes, one per behaviour, have written their pids.
  kestrune::testing::wait_for_lines(linger / "lingering.pid", 2);
  EXPECT_EQ(lingering().size(), 2u) << "processes left running";

  // A process that runs the file itself, or holds it open for writing: no installation.
  fs::copy_file("/bin/sleep", installer, fs::copy_options::overwrite_existing);
  os::SpawnOptions options;
  options.program = installer.string();
  options.args = {"600"};
  auto running = os::spawn(options);
  ASSERT_TRUE(running);
  started_.push_back(running->pid);
  os::FileHandle writer(::open(installer.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  EXPECT_TRUE(inspect_retained_installer(installer)) << "run and written by others";
  os::kill_tree(*running);
  ::unsetenv("KESTRUNE_FAKE_INSTALLER_LINGER");
  write(linger / "end", "");
}

// Every state the retained installer's file may be found in is judged by the
// installation: it installs, or refuses the file (its release is then dropped and staged
// afresh). None makes the inspection answer "in use" or fail, so no start ends quietly
// or fails for it.
TEST_F(InstallerTest, EveryFileStateOfTheRetainedInstallerIsJudgedByTheInstallation) {
  const fs::path installer = update_dir_ / "installer.exe";
  const fs::path program = install_current();
  const fs::path small = signed_copy("/usr/bin/true", root_ / "small/kestrune-desktop");
  const std::string unavailable(kInstallerUnavailableText);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string outcome;
  };
  const std::string installed = "(succeeded)";
  std::optional<os::FileHandle> lock_holder;
  const auto lock = [&](short type) {
    // A write lock needs a descriptor opened for writing, so F_WRLCK opens O_RDWR. The zeroed
    // flock covers the whole file. An ASSERT failing here returns from the lambda only.
    lock_holder.emplace(::open(installer.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    struct flock held {};
    held.l_type = type;
    held.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_holder->get(), F_OFD_SETLK, &held), 0);
  };
  // Probes whether chattr +i works on root_'s filesystem with the test's rights. Where it does
  // not, the immutable case is skipped.
  const bool immutable_files = std::system(("touch '" + (root_ / "probe").string() + "' && chattr +i '" +
                                            (root_ / "probe").string() + "' 2>/dev/null && chattr -i '" +
                                            (root_ / "probe").string() + "'").c_str()) == 0;
  // The mode outcomes follow the owner's read and execute bits. 0500 keeps both and installs; 0444
  // lacks execute and 0000 lacks both, so both are unavailable. Locks and the immutable flag do
  // not stop the installation.
  const Case cases[] = {
      {"read-only 0500", [&] { fs::permissions(installer, fs::perms(0500)); }, installed},
      {"read-only 0444", [&] { fs::permissions(installer, fs::perms(0444)); }, unavailable},
      {"mode 0000", [&] { fs::permissions(installer, fs::perms(0)); }, unavailable},
      {"immutable",
       [&] { ASSERT_EQ(std::system(("chattr +i '" + installer.string() + "'").c_str()), 0); }, installed},
      {"write lock of another open", [&] { lock(F_WRLCK); }, installed},
      {"read lock of a backup tool", [&] { lock(F_RDLCK); }, installed},
      {"folder",
       [&] {
         fs::remove(installer);
         fs::create_directory(installer);
       },
       unavailable},
      {"FIFO",
       [&] {
         fs::remove(installer);
         ASSERT_EQ(::mkfifo(installer.c_str(), 0600), 0);
       },
       unavailable},
      {"symbolic link",
       [&] {
         fs::rename(installer, root_ / "elsewhere");
         fs::create_symlink(root_ / "elsewhere", installer);
       },
       unavailable},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "immutable" && !immutable_files) continue;
    const update::Pending working = stage(small, small, "success");
    c.damage();
    const Status inspected = inspect_retained_installer(installer);
    // Whatever state the file is in, the inspection itself must succeed. It never answers busy and
    // never fails.
    EXPECT_TRUE(inspected) << c.name << ": " << error_of(inspected);
    bool refused = false;
    EXPECT_EQ(error_of(run_signed_installer(update_dir_, program, working, run_options(), &refused)), c.outcome)
        << c.name;
    // `refused` must be set exactly when the run did not install, so each unusable state gets its
    // release dropped.
    EXPECT_EQ(refused, c.outcome != installed) << c.name;
    // Cleanup runs in this order so the next case can stage: release any lock, clear the immutable
    // flag (ignoring failure), then remove whatever is at the path.
    lock_holder.reset();
    std::system(("chattr -i '" + installer.string() + "' 2>/dev/null").c_str());
    std::error_code ignored;
    fs::remove(installer, ignored);
  }
}

// Inspections while another process keeps opening the file for writing: each gives an
// answer, and neither side is held up or ended by the other.
TEST_F(InstallerTest, InspectingTheRetainedInstallerNeverDisturbsAWriter) {
  const fs::path installer = write(update_dir_ / "installer.exe", "bytes");
  const fs::path opens = root_ / "opens";
  const fs::path ready = root_ / "opener.pid";
  // The shell records its pid, then loops forever. Each pass opens the installer for appending
  // without writing and appends one line to `opens`. It receives the installer as $0, the pid file
  // as $1 and the `opens` file as $2.
  const std::string opener = "sh -c 'echo $$ > \"$1\"; while :; do : >> \"$0\"; echo >> \"$2\"; done' '" +
                             installer.string() + "' '" + ready.string() + "' '" + opens.string() + "' &";
  ASSERT_EQ(std::system(opener.c_str()), 0);
  const pid_t opener_pid = kestrune::testing::read_pid(ready);
  ASSERT_GT(opener_pid, 0);
  started_.push_back(opener_pid);
  int idle = 0, busy = 0;
  // Over 200 inspections, each answer must be either idle or the busy text; any other error fails
  // the test.
  for (int i = 0; i < 200; ++i) {
    const Status seen = inspect_retained_installer(installer);
    if (seen) {
      ++idle;
    } else {
      EXPECT_EQ(seen.error(), kBusyText);
      ++busy;
    }
  }
  // The opener went on meanwhile: a thousand more opens.
  const std::size_t before = kestrune::testing::read_lines(opens).size();
  // Another 1000 opens must follow the inspections, so the writer was not blocked by them, and it
  // must still be alive afterwards.
  EXPECT_EQ(kestrune::testing::wait_for_lines(opens, before + 1000).size() >= before + 1000, true);
  EXPECT_TRUE(os::process_alive(opener_pid));
  std::printf("inspections beside a writer: %d idle, %d busy\n", idle, busy);
}

// An installer that is a script is read by its interpreter while it runs. A writer that
// opens the retained file once it runs (and waits for whatever holds writers off) and
// writes other lines in place: the lines that run are those that were checked.
TEST_F(InstallerTest, AScriptInstallersLinesCannotChangeWhileItRuns) {
  const fs::path program = install_current();
  const fs::path log = root_ / "script.log";
  const fs::path gate = root_ / "script-gate";
  // The last lines lie far beyond what a shell reads ahead.
  const std::string script = "#!/bin/sh\necho started >> '" + log.string() + "'\nwhile [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.01; done\n#" + std::string(1 << 16, '-') + "\necho checked >> '" +
                             log.string() + "'\nexit 0\n";
  const fs::path installer = update_dir_ / "installer.exe";
  write(installer, script);
  ::chmod(installer.c_str(), 0755);
  ASSERT_TRUE(sign_program(installer, kit_.signer, kit_.tsa));
  const update::Pending working = pending_for(read(installer), next_build_);

  Status ran = fail("not ended");
  // The run happens on its own thread, because the script blocks until the gate file exists.
  std::thread running([&] { ran = run_signed_installer(update_dir_, program, working, run_options()); });
  const bool started = kestrune::testing::wait_for_lines(log, 1).size() == 1;
  std::string changed = script;
  const std::size_t at = changed.rfind("echo checked");
  // "echo checked" and "echo changed" are both 12 bytes, so the write changes the line in place
  // without moving anything after it.
  changed.replace(at, 12, "echo changed");
  bool written = false;
  std::thread writing([&] {
    os::FileHandle writer(::open(installer.c_str(), O_WRONLY | O_CLOEXEC));
    // The open may block while the running installer holds writers off. Either way, the thread
    // writes the "written" marker when it is done.
    written = writer && ::pwrite(writer.get(), changed.data() + at, 12, static_cast<off_t>(at)) == 12;
    std::ofstream(root_ / "written") << "done";
  });
  // Up to the system's lease-break time, which is 45 s by default.
  kestrune::testing::wait_for_file(root_ / "written", [&] { return fs::exists(root_ / "written"); }, 120s);
  // The gate opens only after the write has finished or the 120 s wait has run out, so the script
  // reaches its last lines after any change.
  write(gate, "open");
  writing.join();
  running.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(written) << "the writer wrote";
  EXPECT_TRUE(ran) << ran.error();
  // The log must show "checked": the line that ran is the one that was signed, not the one the
  // writer put in.
  EXPECT_EQ(kestrune::testing::read_lines(log), (std::vector<std::string>{"started", "checked"}));
}

// An open or a sealed copy that the system cannot make (here: no descriptor left) says
// nothing of the file: the installation refuses nothing, so the worker keeps the
// release, and the migration's check does not answer the signature operation's refusal.
TEST_F(InstallerTest, AnOpenOrCopyTheSystemCannotMakeIsNoVerdictOnTheFile) {
  const fs::path program = install_current();
  const fs::path small = signed_copy("/usr/bin/true", root_ / "small/kestrune-desktop");
  const update::Pending working = stage(small, small, "success");
  // Every descriptor but `spare` taken while `call` runs.
  const auto with_descriptors_left = [](int spare, const std::function<void()>& call) {
    std::vector<int> taken;
    // dup(0) takes free descriptors until none are left. Closing `spare` of them leaves exactly
    // that many for the call; the rest are closed once the call returns.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < spare && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    call();
    for (int fd : taken) ::close(fd);
  };
  // With 0, 1 or 2 descriptors free, the run, the program check and the signature operation must
  // each fail. None may refuse the file or answer with the signature-refused text.
  for (int spare = 0; spare <= 2; ++spare) {
    bool refused = false;
    Status ran = fail("not run");
    with_descriptors_left(spare, [&] { ran = run_signed_installer(update_dir_, program, working, run_options(), &refused); });
    EXPECT_FALSE(ran) << spare << " left";
    EXPECT_FALSE(refused) << spare << " left: " << error_of(ran);
    Result<CheckedProgram> checked = fail("not run");
    with_descriptors_left(spare, [&] { checked = check_program(small); });
    ASSERT_FALSE(checked) << spare << " left";
    EXPECT_NE(checked.error(), kSignatureRefusedText) << spare << " left";
    Status operation = fail("not run");
    with_descriptors_left(spare, [&] { operation = run_update_operation("signature", small); });
    ASSERT_FALSE(operation) << spare << " left";
    EXPECT_NE(operation.error(), kSignatureRefusedText) << spare << " left";
  }
  // The installer never ran under these limits, and once descriptors are back, the same staged
  // release installs.
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "installer.jsonl").size(), 0u);
  const Status ran = run_signed_installer(update_dir_, program, working, run_options());
  EXPECT_TRUE(ran) << ran.error();
}

TEST_F(InstallerTest, ProcessStartsAndTheFolderArgument) {
  // Spaces in the folder stay unquoted inside the single "/D=" argument.
  EXPECT_EQ(installer_directory_argument("/home/a b/Kestrune/app"), "/D=/home/a b/Kestrune/app");
  const fs::path record = root_ / "started";
  const fs::path program = root_ / "program";
  // The script joins its arguments with "|" into a temporary file and then moves it into place, so
  // the record appears only when complete.
  write(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                     record.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(spawn_with_argument(program, "--finish-update"));
  kestrune::testing::wait_for_file(record, [&] { return fs::exists(record); });
  EXPECT_EQ(read(record), "--finish-update|");
  // A program that cannot be started gives the worker-start text.
  EXPECT_EQ(error_of(spawn_with_argument(root_ / "missing", "--update-worker")), kCannotStartWorkerText);

  // Started from the file held open: what is put at its path afterwards never runs.
  auto held = os::open_read_no_follow(program);
  ASSERT_TRUE(held);
  const fs::path swapped = write(root_ / "swapped", "#!/bin/sh\necho swapped > '" + record.string() + "'\n");
  ::chmod(swapped.c_str(), 0755);
  fs::rename(swapped, program);
  fs::remove(record);
  ASSERT_TRUE(spawn_with_argument(program, "--update-worker", held->get()));
  kestrune::testing::wait_for_file(record, [&] { return fs::exists(record); });
  EXPECT_EQ(read(record), "--update-worker|");
}

TEST_F(InstallerTest, WaitingEndsWithTheInstallersExitCode) {
  // Exit code 0 maps to success, shown as "(succeeded)"; any other code, such as 2, gives the
  // installer-failed text.
  for (const auto& [script, text] : std::vector<std::pair<std::string, std::string>>{
           {"exit 0", "(succeeded)"}, {"exit 2", std::string(kInstallerFailedText)}}) {
    os::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    auto child = os::spawn(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(error_of(wait_for_installer(*child, {.limit = 900s, .interval = 5ms})), text) << script;
  }
}

}  // namespace
}  // namespace kestrune::install
