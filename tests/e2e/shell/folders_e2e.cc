// kestrune-desktop and the account's folders: run as root, a folder of another account
// is refused before anything is made in it, any other account works wherever the system
// lets it, and folder variables that the XDG rules make invalid
// (relative or empty) are ignored, so that the program's folders never depend on the
// working folder it was started from.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

constexpr uid_t kNobody = 65534;

// A private home, with an X server, a window manager and a D-Bus session bus in it.
struct Desk : Home {
  Session session;

  Desk() : Home("kestrune-folders") {}
  bool start_session() { return session.start(*this); }
  // The program's environment in the session: each of `changed` replaces the home's default.
  std::vector<std::string> env(const std::map<std::string, std::string>& changed = {}) const {
    std::vector<std::string> entries = Home::env(changed);
    entries.insert(entries.end(), session.env.begin(), session.env.end());
    return entries;
  }
};

// Root ignores permission bits, so a start as root with a user's environment (sudo -E)
// would fill the user's folders with items the user can neither use nor remove. Each
// base folder of another account ends the start as a folder that cannot be used does,
// naming the folder and its owner, with nothing made in it: the data folder at the
// check for a pending folder migration (code 1), the others as a failed start (101).
// (A runtime folder of another account is no runtime folder of root's: see below.)
TEST(DesktopFolders, AFolderOfAnotherAccountIsRefusedBeforeAnythingIsMadeInIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::pair<const char*, int> kinds[] = {
      {"XDG_DATA_HOME", 1}, {"XDG_CONFIG_HOME", 101}, {"XDG_CACHE_HOME", 101}};
  for (const auto& [variable, expected] : kinds) {
    SCOPED_TRACE(variable);
    const fs::path foreign = desk.dir / (std::string("foreign-") + variable);
    fs::create_directories(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    const fs::path out = desk.dir / (std::string(variable) + ".log");
    pid_t pid = spawn({kProgram}, desk.env({{variable, foreign.string()}}), out.string());
    ASSERT_GT(pid, 0);
    const int code = finish(pid);
    EXPECT_EQ(code, expected) << read_file(out);
    EXPECT_NE(read_file(out).find("The folder " + foreign.string() + " belongs to the account nobody (65534)"),
              std::string::npos)
        << read_file(out);
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

// ---- who may make items where ----

constexpr uid_t kRunner = 4242;       // an account of group 0, as container platforms run one
constexpr gid_t kSharedGroup = 4300;  // a group the runner is in besides group 0
constexpr uid_t kOwner = 1001;        // the account whose folders the runner shares
constexpr uid_t kStranger = 4343;     // an account that shares nothing with the runner
const std::string kHook = std::string(KESTRUNE_BUILD_DIR) + "/kestrune-hook";
const std::string kReceipt = "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent";

// An account the programs run as: root, or the runner through setpriv.
struct Account {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<std::string> as;  // what runs a program as this account
};

// A base folder as its owner made it, in the form the running account is given it.
struct Row {
  const char* name;
  bool own;  // the running account's own 0700 folder; else owner, group and mode below
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool acl;               // an ACL entry gives the runner rwx
  bool runner_may_write;  // the system lets the runner make items in it
};
const Row kRows[] = {
    {"own", true, 0, 0, 0700, false, true},
    {"group-2770", false, kOwner, kSharedGroup, 02770, false, true},
    {"acl", false, kOwner, kOwner, 0700, true, true},
    {"owner-1001-group-0-rwx", false, kOwner, 0, 0770, false, true},
    {"world-writable", false, kOwner, kOwner, 0777, false, true},
    {"sticky-1770", false, kOwner, kSharedGroup, 01770, false, true},
    {"sticky-1777", false, kOwner, kOwner, 01777, false, true},
    {"another-accounts-0700", false, kStranger, kStranger, 0700, false, false},
};

// The exit code once `pid` has ended; nullopt while it runs.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void give(const fs::path& item, uid_t uid, gid_t gid) {
  for (const auto& entry : fs::recursive_directory_iterator(item)) ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0);
  ASSERT_EQ(chown(item.c_str(), uid, gid), 0);
}

// Root started with a user's runtime folder (su without - keeps the user's
// XDG_RUNTIME_DIR and sets HOME to root's) runs as every account whose runtime folder is
// not its own does: its instance lives in its cache folder and a later launch hands over
// to it there. Nothing is made in the user's runtime folder, nor that folder itself when
// it is missing.
TEST(DesktopFolders, RootWithAUsersRuntimeFolderKeepsItsInstanceInItsCacheFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  // The folder of the accounts' runtime folders, as /run/user: root's, each one inside
  // its account's.
  const fs::path runtime_folders = desk.dir / "run-user";
  fs::create_directories(runtime_folders);
  ASSERT_EQ(chmod(runtime_folders.c_str(), 0755), 0);
  const fs::path users = runtime_folders / "4343";
  fs::create_directories(users);
  ASSERT_EQ(chmod(users.c_str(), 0700), 0);
  ASSERT_EQ(chown(users.c_str(), kStranger, kStranger), 0);
  const fs::path missing = runtime_folders / "4444";
  const fs::path socket = desk.dir / "cache" / kIdentifier / "instance.sock";
  for (const fs::path& runtime : {users, missing}) {
    SCOPED_TRACE(runtime.string());
    const std::vector<std::string> env = desk.env({{"XDG_RUNTIME_DIR", runtime.string()}});
    std::vector<std::string> with_probe = env;
    const fs::path probe = desk.dir / (runtime.filename().string() + "-probe.sock");
    with_probe.push_back("KESTRUNE_TEST_PROBE=" + probe.string());
    const fs::path out = desk.dir / (runtime.filename().string() + ".log");
    const pid_t pid = spawn({kProgram}, with_probe, out.string());
    ASSERT_GT(pid, 0);
    std::optional<int> code;
    bool loaded = false;
    wait_until([&] { return (code = ended(pid)) || (loaded = page_loaded(probe)); });
    EXPECT_TRUE(loaded) << (code ? "ended with " + std::to_string(*code) : "") << "\n" << read_file(out);
    EXPECT_TRUE(fs::is_socket(socket));
    const fs::path later = desk.dir / (runtime.filename().string() + "-later.log");
    EXPECT_EQ(finish(spawn({kProgram}, env, later.string()), 120s), 0) << read_file(later);
    if (!code) {
      kill(pid, SIGTERM);
      EXPECT_EQ(finish(pid), 128 + SIGTERM) << read_file(out);
    }
    EXPECT_TRUE(fs::is_empty(users));
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
  }
}

// Root passes every permission check, so a start as root with a user's environment
// (sudo -E) would fill the user's folders with items the user can neither use nor
// remove: root makes nothing in a base folder of another account (a sticky folder open
// to all, as /tmp, is shared). Every other account makes its items wherever the system
// lets it: a folder shared by its group, by an ACL or with everyone. The folder root
// judges is the real one: reached through `..` past a missing folder of the running
// account's own, each folder gets the same verdict as named directly, and root makes
// nothing on the way. The hook's receipt folder is the descriptor's choice: an existing one takes the
// receipt whoever owns it; only missing folders are never made inside a folder of
// another account by root. Both programs, each base folder, as root and as an account
// of group 0.
TEST(DesktopFolders, BothProgramsMakeTheirItemsWhereverTheirAccountMayAndRootNothingInAnothersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other accounts and to run as them";
  const Account accounts[] = {
      {"root", 0, 0, {}},
      {"uid 4242 of group 0",
       kRunner,
       0,
       {"setpriv", "--reuid=4242", "--regid=0", "--groups=0,4300", "--inh-caps=-all", "--"}},
  };
  for (const Account& account : accounts) {
    SCOPED_TRACE(account.name);
    // The session and each start's runtime folder and probe: the account's own.
    Home work("kestrune-account-folders");
    give(work.dir, account.uid, account.gid);
    Session session;
    ASSERT_TRUE(session.start(work, account.as)) << read_file(work.dir / "session" / "session.log");
    // The base folders, in a folder every account may pass through.
    Home base_home("kestrune-account-bases");
    const fs::path base = base_home.dir;
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const fs::path bait = base / "bait";  // the running account's own, for the way through `..`
    fs::create_directories(bait);
    ASSERT_EQ(chown(bait.c_str(), account.uid, account.gid), 0);
    // Root makes nothing on the way to the real folder; any other account's way is its
    // own business (the system walks `..` past a missing folder once it is made).
    const auto clear_bait = [&] {
      if (account.uid == 0) {
        EXPECT_TRUE(fs::is_empty(bait));
      }
      for (const auto& entry : fs::directory_iterator(bait)) fs::remove_all(entry.path());
    };
    int start = 0;
    for (const Row& row : kRows) {
      const fs::path real = base / row.name;
      fs::create_directories(real);
      ASSERT_EQ(chown(real.c_str(), row.own ? account.uid : row.owner, row.own ? account.gid : row.group), 0);
      ASSERT_EQ(chmod(real.c_str(), row.mode), 0);
      if (row.acl) {
        ASSERT_EQ(std::system(("setfacl -m u:4242:rwx '" + real.string() + "'").c_str()), 0);
      }
      const bool open_sticky = (row.mode & S_ISVTX) != 0 && (row.mode & S_IWOTH) != 0;
      const bool may = account.uid == 0 ? row.own || open_sticky : row.runner_may_write;
      for (const fs::path& named : {real, bait / "missing" / ".." / ".." / row.name}) {
        SCOPED_TRACE(named.string());
        // The hook's receipt, in the folder itself and in missing folders inside it.
        struct Receipt {
          fs::path directory;
          fs::path made_in;
          bool made;
        };
        const Receipt receipts[] = {
            {named, real, account.uid == 0 || row.runner_may_write},
            {named / "receipts" / "new", real / "receipts" / "new", may},
        };
        for (const Receipt& receipt : receipts) {
          SCOPED_TRACE("hook, receipt in " + receipt.directory.string());
          std::vector<std::string> argv = account.as;
          argv.insert(argv.end(), {kHook, "--report",
                                   hex(Json{{"directory", receipt.directory.string()}, {"name", kReceipt}}.dump())});
          EXPECT_EQ(finish(spawn(argv, {"PATH=/usr/bin:/bin"}, (work.dir / "hook.log").string())), 0)
              << read_file(work.dir / "hook.log");
          EXPECT_EQ(fs::is_regular_file(receipt.made_in / kReceipt), receipt.made);
          struct stat st {};
          if (receipt.made) {
            if (stat((receipt.made_in / kReceipt).c_str(), &st) == 0) {
              EXPECT_EQ(st.st_uid, account.uid);
            }
          } else {
            EXPECT_FALSE(fs::exists(real / "receipts"));
          }
          fs::remove(real / kReceipt);
          fs::remove_all(real / "receipts");
          clear_bait();
        }

        // The desktop program with the folder as its home.
        SCOPED_TRACE("desktop");
        ++start;
        const fs::path runtime = work.dir / ("run-" + std::to_string(start));
        fs::create_directories(runtime);
        ASSERT_EQ(chown(runtime.c_str(), account.uid, account.gid), 0);
        ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
        const fs::path probe_socket = work.dir / ("probe-" + std::to_string(start) + ".sock");
        const fs::path out = work.dir / ("desktop-" + std::to_string(start) + ".log");
        std::vector<std::string> env = session.env;
        env.insert(env.end(), {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                               "NO_AT_BRIDGE=1", "HOME=" + named.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                               "KESTRUNE_TEST_PROBE=" + probe_socket.string()});
        std::vector<std::string> argv = account.as;
        argv.push_back(kProgram);
        const pid_t pid = spawn(argv, env, out.string());
        ASSERT_GT(pid, 0);
        std::optional<int> code;
        bool loaded = false;
        wait_until([&] { return (code = ended(pid)) || (loaded = page_loaded(probe_socket)); });
        if (may) {
          EXPECT_TRUE(loaded) << (code ? "ended with " + std::to_string(*code) : "") << "\n" << read_file(out);
          const fs::path webview = real / ".local" / "share" / kIdentifier / "webview";
          struct stat st {};
          EXPECT_EQ(stat(webview.c_str(), &st), 0) << webview;
          EXPECT_EQ(st.st_uid, account.uid);
          if (!code) {
            kill(pid, SIGTERM);
            EXPECT_EQ(finish(pid), 128 + SIGTERM) << read_file(out);
          }
          // (The web view's own processes may still be ending: what they leave goes too.)
          std::error_code ignored;
          for (const auto& entry : fs::directory_iterator(real)) fs::remove_all(entry.path(), ignored);
        } else {
          if (!code) code = finish(pid);
          const std::string said = read_file(out);
          if (account.uid == 0) {
            // Refused at the first look at the data folder, named by its real path
            // whichever way it was reached.
            EXPECT_EQ(code, 1) << said;
            EXPECT_NE(said.find("The folder " + real.string() + " belongs to the account "), std::string::npos) << said;
          } else {
            // The system's refusal, naming the folder and the system's reason, at the
            // first look at the data folder (the check for a pending folder migration)
            // whichever way it was reached.
            EXPECT_EQ(code, 1) << said;
            EXPECT_NE(said.find("Cannot inspect the folder " + real.string() +
                                " for 4242: Permission denied."),
                      std::string::npos)
                << said;
          }
          std::string left;
          for (const auto& entry : fs::recursive_directory_iterator(real)) left += " " + entry.path().string();
          EXPECT_EQ(left, "");
        }
        clear_bait();
      }
    }
  }
}

// An account of its own (a number without a name in the password database), with a
// private home that it owns and a session of its own, given the runtime folder `runtime`.
struct AccountHome {
  uid_t uid;
  fs::path runtime;
  Home home{"kestrune-account"};
  Session session;

  AccountHome(uid_t id, fs::path shared) : uid(id), runtime(std::move(shared)) {
    for (const auto& entry : fs::recursive_directory_iterator(home.dir)) (void)!chown(entry.path().c_str(), uid, uid);
    (void)!chown(home.dir.c_str(), uid, uid);
  }
  bool start_session() { return session.start(home, as_account(uid)); }
  pid_t start(const std::string& log) const {
    std::vector<std::string> argv = as_account(uid);
    argv.push_back(kProgram);
    std::vector<std::string> env = home.env({{"XDG_RUNTIME_DIR", runtime.string()}});
    env.insert(env.end(), session.env.begin(), session.env.end());
    return spawn(argv, env, (home.dir / log).string());
  }
  // Its instance folder: in its cache folder, since the runtime folder is no account's own.
  fs::path instance_socket() const { return home.dir / "cache" / kIdentifier / "instance.sock"; }
};

// Accounts given one runtime folder that every account may write in (as /tmp) each run
// an instance of their own, whichever starts first, and a later launch of each reaches
// its own instance. Names that a third account made there first block no one, and
// nothing is made in the shared folder.
TEST(DesktopFolders, AccountsSharingARuntimeFolderEachRunTheirOwnInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other accounts";
  Home top("kestrune-shared");
  chmod(top.dir.c_str(), 0755);
  const fs::path shared = top.dir / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  AccountHome a(4242, shared), b(4343, shared);
  ASSERT_TRUE(a.start_session()) << read_file(a.home.dir / "session" / "session.log");
  ASSERT_TRUE(b.start_session()) << read_file(b.home.dir / "session" / "session.log");

  constexpr uid_t kThird = 4444;
  const std::vector<std::string> taken = {kIdentifier, std::string(kIdentifier) + "-4242",
                                          std::string(kIdentifier) + "-4343"};
  const std::pair<const char*, std::vector<std::string>> scenes[] = {
      {"nothing there before", {}}, {"names a third account made there first", taken}};
  for (const auto& [scene, planted] : scenes) {
    for (const std::string& name : planted) {
      fs::create_directory(shared / name);
      chmod((shared / name).c_str(), 0777);
      ASSERT_EQ(chown((shared / name).c_str(), kThird, kThird), 0);
    }
    for (const auto& [first, second] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      SCOPED_TRACE(std::string(scene) + ", account " + std::to_string(first->uid) + " first");
      struct Instance {
        const AccountHome* account;
        pid_t pid;
        int ended = -1;  // its exit code once it has ended
      };
      std::vector<Instance> instances;
      for (const AccountHome* account : {first, second}) {
        Instance instance{account, account->start("instance.log")};
        ASSERT_GT(instance.pid, 0);
        // Its guard listens, or its start has ended.
        wait_until([&] {
          instance.ended = wait_exit(instance.pid, 0s);
          return instance.ended >= 0 || fs::is_socket(account->instance_socket());
        });
        instances.push_back(instance);
      }
      int running = 0;
      for (Instance& instance : instances) {
        // A later launch of the account hands over to its running instance and ends.
        // (It waits for the instance's answer while that is still starting.)
        const int code = finish(instance.account->start("later.log"), 120s);
        if (instance.ended < 0) instance.ended = wait_exit(instance.pid, 0s);
        if (instance.ended >= 0) {
          ADD_FAILURE() << "the start of account " << instance.account->uid << " ended with " << instance.ended
                        << ":\n" << read_file(instance.account->home.dir / "instance.log");
          continue;
        }
        EXPECT_EQ(code, 0) << read_file(instance.account->home.dir / "later.log");
        ++running;
      }
      EXPECT_EQ(running, 2) << running << " of 2 accounts run their instance";
      for (const Instance& instance : instances) {
        if (instance.ended >= 0) continue;
        kill(instance.pid, SIGTERM);
        finish(instance.pid);
      }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, planted) << scene;
  }
}

// Root and another account given one data or cache folder that every account may write
// in (as /tmp) each keep the web view's folders, their action log and their update
// folder in folders of their own there, whichever starts first: their names carry the
// account's number, no start is turned away by the other's folders, and nothing of
// root's lands in the other account's folders.
TEST(DesktopFolders, AccountsSharingADataOrCacheFolderEachKeepTheirOwnWebViewFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other accounts";
  constexpr uid_t kUser = 4242;
  Desk root;
  ASSERT_TRUE(root.start_session()) << read_file(root.dir / "session" / "session.log");
  AccountHome user(kUser, "");
  ASSERT_TRUE(user.start_session()) << read_file(user.home.dir / "session" / "session.log");
  Home top("kestrune-shared-bases");
  ASSERT_EQ(chmod(top.dir.c_str(), 0755), 0);
  const fs::path shared = top.dir / "shared";

  // Starts the program as `uid` with `variable` naming the shared folder, until its page
  // has loaded; it is ended then.
  const auto run = [&](uid_t uid, const std::string& variable, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path dir = uid == 0 ? root.dir : user.home.dir;
    const fs::path probe_socket = dir / ("probe-" + label + ".sock");
    const fs::path out = dir / (label + ".log");
    std::vector<std::string> env =
        uid == 0 ? root.env({{variable, shared.string()}}) : user.home.env({{variable, shared.string()}});
    if (uid != 0) env.insert(env.end(), user.session.env.begin(), user.session.env.end());
    env.push_back("KESTRUNE_TEST_PROBE=" + probe_socket.string());
    std::vector<std::string> argv = uid == 0 ? std::vector<std::string>{} : as_account(uid);
    argv.push_back(kProgram);
    const pid_t pid = spawn(argv, env, out.string());
    ASSERT_GT(pid, 0);
    std::optional<int> code;
    bool loaded = false;
    wait_until([&] { return (code = ended(pid)) || (loaded = page_loaded(probe_socket)); });
    EXPECT_TRUE(loaded) << (code ? "ended with " + std::to_string(*code) : "") << "\n" << read_file(out);
    // The page asks for the sensor's status at once, which fails here (no sensor beside
    // the program) and is logged in the account's own folder of the data folder.
    if (variable == "XDG_DATA_HOME" && loaded) {
      const fs::path log = shared / (std::string(kIdentifier) + "-" + std::to_string(uid)) / "logs" / "desktop.log";
      EXPECT_TRUE(wait_until([&] { return fs::exists(log); })) << log;
      // The sensor request takes its lock in the account's update folder first.
      EXPECT_TRUE(wait_until([&] { return read_file(log).find("\"action\":\"status\"") != std::string::npos; }))
          << read_file(log);
    }
    if (!code) {
      kill(pid, SIGTERM);
      finish(pid);
    }
  };
  for (const char* variable : {"XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    for (const bool root_first : {true, false}) {
      SCOPED_TRACE(std::string(variable) + (root_first ? ", root first" : ", the other account first"));
      fs::create_directories(shared);
      ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
      // The other account's layout folder under its name in a data folder of its own,
      // as an earlier start left it: nobody's start turns to it here.
      const fs::path users = shared / "Kestrune";
      fs::create_directories(users / "data");
      for (const fs::path& folder : {users, users / "data"}) {
        ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
      }
      for (const uid_t uid : root_first ? std::vector<uid_t>{0, kUser} : std::vector<uid_t>{kUser, 0})
        run(uid, variable, std::string(variable) + "-" + std::to_string(uid));
      EXPECT_TRUE(fs::is_empty(users / "data"));
      // The update folder, where the page's sensor request took its lock: each account's
      // own, in a layout folder that carries its number.
      if (std::string(variable) == "XDG_DATA_HOME") {
        for (const uid_t uid : {uid_t{0}, kUser}) {
          const fs::path lock =
              shared / ("Kestrune-" + std::to_string(uid)) / "data" / "desktop-update" / "operation.lock";
          struct stat st {};
          ASSERT_EQ(stat(lock.c_str(), &st), 0) << lock;
          EXPECT_EQ(st.st_uid, uid) << lock;
        }
      }
      for (const uid_t uid : {uid_t{0}, kUser}) {
        const fs::path own = shared / (std::string(kIdentifier) + "-" + std::to_string(uid));
        struct stat st {};
        ASSERT_EQ(stat((own / "webview").c_str(), &st), 0) << own;
        EXPECT_EQ(st.st_uid, uid);
        // What the account's web view left there is its own.
        for (const auto& entry : fs::recursive_directory_iterator(own)) {
          struct stat item {};
          if (lstat(entry.path().c_str(), &item) == 0) {
            EXPECT_EQ(item.st_uid, uid) << entry.path();
          }
        }
      }
      std::error_code ignored;
      fs::remove_all(shared, ignored);
    }
  }
}

// With umask 002 and user private groups (a group of the user's own name and no other
// member), the account's base folders are 0775: its group lets nobody else in, so the
// preferences, the action log, the web view's folders and the instance folder keep the
// names they have in a folder closed to all. A group that another account is a member
// of does share the folders, and the names carry the account's number. The account and
// group databases are the test's own, in a mount namespace of the program's.
TEST(DesktopFolders, APrivateGroupKeepsTheAccountsFoldersItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other accounts";
  if (std::system("unshare -m true") != 0) GTEST_SKIP() << "no mount namespace for databases of the test's own";
  constexpr uid_t kAlice = 4245;
  AccountHome alice(kAlice, "");
  ASSERT_TRUE(alice.start_session()) << read_file(alice.home.dir / "session" / "session.log");
  const fs::path& dir = alice.home.dir;
  const fs::path databases = dir / "databases";
  fs::create_directories(databases);
  chmod(databases.c_str(), 0755);
  std::ofstream(databases / "passwd") << "root:x:0:0:root:/root:/bin/sh\nalice:x:4245:4245::" << dir.string()
                                      << "/home:/bin/sh\nbob:x:4246:4246::/:/bin/sh\n";
  const std::pair<const char*, const char*> groups[] = {{"alice:x:4245:", ""},
                                                         {"alice:x:4245:bob", "-4245"}};
  for (const auto& [group, suffix] : groups) {
    SCOPED_TRACE(group);
    std::ofstream(databases / "group") << "root:x:0:\n" << group << "\nbob:x:4246:\n";
    for (const char* base : {"data", "config", "cache"}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(dir / base)) fs::remove_all(entry.path(), ignored);
      ASSERT_EQ(chmod((dir / base).c_str(), 0775), 0);
    }
    const fs::path probe_socket = dir / "probe.sock";
    std::vector<std::string> env = alice.home.env({{"XDG_RUNTIME_DIR", ""}});
    env.insert(env.end(), alice.session.env.begin(), alice.session.env.end());
    env.push_back("KESTRUNE_TEST_PROBE=" + probe_socket.string());
    std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                     "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
                                     "exec \"$@\"",
                                     "sh", (databases / "passwd").string(), (databases / "group").string()};
    for (const std::string& arg : as_account(kAlice)) argv.push_back(arg);
    argv.push_back(kProgram);
    const fs::path out = dir / "private-group.log";
    const pid_t pid = spawn(argv, env, out.string());
    ASSERT_GT(pid, 0);
    std::optional<int> code;
    bool loaded = false;
    wait_until([&] { return (code = ended(pid)) || (loaded = page_loaded(probe_socket)); });
    EXPECT_TRUE(loaded) << (code ? "ended with " + std::to_string(*code) : "") << "\n" << read_file(out);
    const std::string name = std::string(kIdentifier) + suffix;
    // The page asks for the sensor's status at once, which is logged.
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "data" / name / "logs" / "desktop.log"); }))
        << read_file(out);
    EXPECT_TRUE(fs::is_directory(dir / "data" / name / "webview"));
    EXPECT_TRUE(fs::is_directory(dir / "config" / name));
    EXPECT_TRUE(fs::is_socket(dir / "cache" / name / "instance.sock"));
    // The update folder, where the sensor request took its lock, by the same rule.
    const fs::path lock = dir / "data" / (std::string("Kestrune") + suffix) / "data" / "desktop-update" / "operation.lock";
    EXPECT_TRUE(wait_until([&] { return fs::exists(lock); })) << lock;
    for (const char* base : {"data", "config", "cache"}) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir / base)) {
        const std::string item = entry.path().filename().string();
        if (item.starts_with(kIdentifier)) names.push_back(item);
      }
      EXPECT_EQ(names, std::vector<std::string>{name}) << base;
    }
    if (!code) {
      kill(pid, SIGTERM);
      finish(pid);
    }
  }
}

// A data folder named inside a folder that the account may not look in (another
// account's 0700 folder), or that folder itself: the start ends at the first look at
// the data folder, naming the folder that keeps the account out and the system's
// reason, as it does for a home folder there.
TEST(DesktopFolders, ADataFolderTheAccountCannotLookInIsRefusedByNameAndReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other accounts";
  Home top("kestrune-closed-data");
  ASSERT_EQ(chmod(top.dir.c_str(), 0755), 0);
  const fs::path closed = top.dir / "closed";
  fs::create_directories(closed / "data");
  ASSERT_EQ(chown(closed.c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  for (const fs::path& named : {closed, closed / "data", closed / "missing"}) {
    SCOPED_TRACE("XDG_DATA_HOME=" + named.string());
    std::vector<std::string> argv = as_account(kRunner);
    argv.push_back(kProgram);
    const fs::path out = top.dir / "start.log";
    const int code = finish(spawn(argv, top.env({{"XDG_DATA_HOME", named.string()}}), out.string()));
    const std::string said = read_file(out);
    EXPECT_EQ(code, 1) << said;
    EXPECT_NE(said.find("Cannot inspect the folder " + closed.string() + " for 4242: Permission denied."),
              std::string::npos)
        << said;
  }
}

// With every folder variable relative, two starts from two working folders are one
// program: the second hands over to the first and ends with code 0, and neither makes
// anything in its working folder. The folders are those of the unset variables, and
// the program's children (its sensor) do not see the variables either.
TEST(DesktopFolders, RelativeFolderVariablesAreIgnored) {
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::map<std::string, std::string> relative = {
      {"XDG_RUNTIME_DIR", "rt"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}};
  const fs::path first_cwd = desk.dir / "first";
  const fs::path second_cwd = desk.dir / "second";
  fs::create_directories(first_cwd);
  fs::create_directories(second_cwd);
  // The program beside the fake sensor, which records the variables it sees.
  const fs::path sensor = desk.dir / "install" / "sensor";
  fs::create_directories(sensor);
  const fs::path program = desk.dir / "install" / "kestrune-desktop";
  fs::copy_file(kProgram, program);
  fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", sensor / "kestrune.exe");
  Json names = Json::array();
  for (const auto& [name, value] : relative) names.push_back(name);
  std::ofstream(sensor / "scenario.json") << Json{{"log", "calls.jsonl"}, {"record_env", names}}.dump();

  const fs::path probe = desk.dir / "probe.sock";
  std::vector<std::string> env = desk.env(relative);
  env.push_back("KESTRUNE_TEST_PROBE=" + probe.string());
  pid_t first = spawn({program.string()}, env, (desk.dir / "first.log").string(), first_cwd);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_until([&] { return page_loaded(probe); })) << read_file(desk.dir / "first.log");
  // The page asks the sensor at once: every call saw none of the variables.
  EXPECT_TRUE(wait_until([&] { return !read_file(sensor / "calls.jsonl").empty(); }));
  std::istringstream calls(read_file(sensor / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    for (const auto& [name, value] : relative) EXPECT_TRUE(record["env"][name].is_null()) << name << ": " << line;
  }

  pid_t second =
      spawn({program.string()}, desk.env(relative), (desk.dir / "second.log").string(), second_cwd);
  EXPECT_EQ(finish(second), 0) << read_file(desk.dir / "second.log");
  EXPECT_EQ(finish(first, 0s), -1) << read_file(desk.dir / "first.log");

  EXPECT_TRUE(fs::is_empty(first_cwd));
  EXPECT_TRUE(fs::is_empty(second_cwd));
  const fs::path home = desk.dir / "home";
  EXPECT_TRUE(fs::exists(home / ".cache" / kIdentifier / "instance.lock"));
  EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / kIdentifier / "webview"));
}

}  // namespace
