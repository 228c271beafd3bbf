#include "os/account_folders.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/paths.h"
#include "os/shared_folders.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

using Lookup = std::function<std::expected<fs::path, std::string>()>;

// One base folder: its variable, its look-up and where it falls back to below HOME.
struct Kind {
  const char* variable;
  Lookup lookup;
  const char* fallback;
};

const Kind kKinds[] = {
    {"XDG_RUNTIME_DIR", runtime_dir, ".cache"},  // falls back to the cache folder
    {"XDG_DATA_HOME", local_app_data_dir, ".local/share"},
    {"XDG_CONFIG_HOME", roaming_app_data_dir, ".config"},
    {"XDG_CACHE_HOME", cache_dir, ".cache"},
};

const char* const kVariables[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                  "XDG_STATE_HOME"};

// What `look` answers when run in a child process as the account `uid`.
std::string as_account(uid_t uid, const std::function<std::string()>& look) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string answer = look();
    (void)!::write(ends[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child failed)";
  return answer;
}

// Each test sets the folder variables it needs and leaves the process's own as it found them.
class AccountFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  testing::TempDir root_{"kestrune-folders"};
  fs::path home_;
  std::map<std::string, std::string> saved_;
};

// The XDG rules: a relative or empty value is invalid and falls back as if unset.
TEST_F(AccountFolders, OnlyAnAbsoluteVariableNamesAFolder) {
  const fs::path absolute = root_.path() / "named";
  struct Value {
    const char* label;
    std::optional<std::string> text;  // nullopt: unset
    bool counts;
  };
  const Value values[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative", "rt", false},
      {"dot-relative", "./rt", false},
      {"absolute", absolute.string(), true},
  };
  for (const Kind& kind : kKinds) {
    for (const Value& value : values) {
      SCOPED_TRACE(std::string(kind.variable) + " " + value.label);
      if (value.text) {
        ::setenv(kind.variable, value.text->c_str(), 1);
      } else {
        ::unsetenv(kind.variable);
      }
      auto folder = kind.lookup();
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(*folder, value.counts ? absolute : home_ / kind.fallback);

      // Dropped from the environment exactly when it does not count; the others stay.
      ::setenv("XDG_STATE_HOME", "state", 1);
      drop_invalid_xdg_folder_variables();
      const char* left = std::getenv(kind.variable);
      if (value.counts) {
        EXPECT_STREQ(left, absolute.c_str());
      } else {
        EXPECT_EQ(left, nullptr);
      }
      EXPECT_EQ(std::getenv("XDG_STATE_HOME"), nullptr);
      EXPECT_STREQ(std::getenv("HOME"), home_.c_str());
      ::unsetenv(kind.variable);
    }
  }
}

// Root ignores permission bits: only the owner tells a folder of another account.
TEST_F(AccountFolders, AFolderOfAnotherAccountIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const fs::path foreign = root_.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  const auto names = [](const std::string& text, const fs::path& folder) {
    return text.find("The folder " + folder.string() + " belongs to the account ") != std::string::npos &&
           text.find("(65534)") != std::string::npos && text.find("nothing is created in it") != std::string::npos;
  };

  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.variable);
    // The variable names the foreign folder, or a folder yet to be made inside it.
    for (const fs::path& named : {foreign, foreign / "a" / "b"}) {
      ::setenv(kind.variable, named.c_str(), 1);
      auto refused = kind.lookup();
      ASSERT_FALSE(refused) << *refused;
      EXPECT_TRUE(names(refused.error(), foreign)) << refused.error();
    }
    ::unsetenv(kind.variable);
  }
  EXPECT_TRUE(fs::is_empty(foreign));

  // Unset variables: the defaults below a home folder of another account, made or not.
  ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(std::string(kind.variable) + " unset, foreign home");
    auto refused = kind.lookup();
    ASSERT_FALSE(refused) << *refused;
    EXPECT_TRUE(names(refused.error(), home_)) << refused.error();
  }
  fs::create_directories(home_ / ".config");
  ASSERT_EQ(::chown((home_ / ".config").c_str(), kNobody, kNobody), 0);
  auto config = roaming_app_data_dir();
  ASSERT_FALSE(config);
  EXPECT_TRUE(names(config.error(), home_ / ".config")) << config.error();

  // A folder of this account inside a foreign one is this account's: only the folder
  // where creating would begin counts.
  const fs::path own = foreign / "own";
  fs::create_directories(own);
  for (const Kind& kind : kKinds) {
    ::setenv(kind.variable, (own / "missing").c_str(), 1);
    auto folder = kind.lookup();
    ASSERT_TRUE(folder) << kind.variable << ": " << folder.error();
    EXPECT_EQ(*folder, own / "missing");
  }

  // A sticky folder that every account may write in (as /tmp) is shared, whoever owns
  // it; without the sticky bit, or closed to others, it is another account's.
  const fs::path shared = root_.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  struct Mode {
    mode_t mode;
    bool accepted;
  };
  for (const Mode& m : {Mode{01777, true}, Mode{01770, false}, Mode{0777, false}}) {
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(::chmod(shared.c_str(), m.mode), 0);
    for (const fs::path& named : {shared, shared / "missing"}) {
      auto verdict = check_folder_owner(named);
      EXPECT_EQ(verdict.has_value(), m.accepted) << named;
    }
  }

  // The folder judged is the real one, and the one given back: `..` and links are
  // resolved where the folders exist, and `..` after a missing folder takes it back, as
  // creating the folders one by one would. A link that names nothing gives no verdict.
  const fs::path bait = root_.path() / "bait";  // root's own, as the way in
  fs::create_directories(bait);
  fs::create_directory_symlink(foreign, bait / "to-foreign");
  fs::create_directory_symlink(own, bait / "to-own");
  fs::create_directory_symlink(root_.path() / "nowhere", bait / "dangling");
  struct Way {
    fs::path named;
    std::optional<fs::path> given;  // nullopt: refused
    fs::path judged;
  };
  const Way ways[] = {
      {bait / ".." / "foreign", std::nullopt, foreign},
      {bait / "missing" / ".." / ".." / "foreign" / "x", std::nullopt, foreign},
      {bait / "a" / "b" / ".." / ".." / ".." / "foreign", std::nullopt, foreign},
      {bait / "to-foreign" / "x", std::nullopt, foreign},
      {bait / "to-own" / ".." / "x", std::nullopt, foreign},  // the link's `..` is its target's parent
      {foreign / ".." / "bait" / "missing" / "." / "x", bait / "missing" / "x", bait},
      {bait / "to-own" / "missing" / ".." / "y", own / "y", own},
      {foreign / "missing" / ".." / ".." / "bait", bait, bait},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.named);
    auto verdict = check_folder_owner(way.named);
    if (way.given) {
      ASSERT_TRUE(verdict) << verdict.error().folder;
      EXPECT_EQ(*verdict, *way.given);
    } else {
      ASSERT_FALSE(verdict) << *verdict;
      EXPECT_EQ(verdict.error().folder, way.judged);
      EXPECT_EQ(verdict.error().owner, kNobody);
    }
  }
  // Root follows only its own links: one that another account made may lead anywhere
  // (here to root's own folder, which it could reach as well) and is refused, named with
  // its owner, whatever the use.
  fs::create_directory_symlink(own, bait / "theirs");
  ASSERT_EQ(::lchown((bait / "theirs").c_str(), kNobody, kNobody), 0);
  for (const FolderUse use : {FolderUse::Contents, FolderUse::NewFolders}) {
    for (const fs::path& named : {bait / "theirs", bait / "theirs" / "x"}) {
      SCOPED_TRACE(named);
      auto through = check_folder_owner(named, use);
      ASSERT_FALSE(through) << *through;
      EXPECT_EQ(through.error().folder, bait / "theirs");
      EXPECT_EQ(through.error().owner, kNobody);
    }
  }
  fs::remove(bait / "theirs");
  auto dangling = check_folder_owner(bait / "dangling" / "x");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().error, ENOENT);
  // The receipt's use: an existing folder of another account is taken as it is; a
  // missing one inside it is refused.
  auto existing = check_folder_owner(bait / "missing" / ".." / "to-foreign", FolderUse::NewFolders);
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, foreign);
  EXPECT_FALSE(check_folder_owner(bait / "to-foreign" / "new", FolderUse::NewFolders));
  EXPECT_TRUE(fs::is_empty(foreign / "own"));
  EXPECT_EQ(std::distance(fs::directory_iterator(bait), fs::directory_iterator()), 3);

  // A path that cannot be examined gives no verdict, and is refused.
  testing::write_file(root_.path() / "file", "");
  auto through_file = check_folder_owner(root_.path() / "file" / "sub");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().error, ENOTDIR);
  ::setenv("XDG_DATA_HOME", (root_.path() / "file" / "sub").c_str(), 1);
  auto data = local_app_data_dir();
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().find("Cannot inspect the folder"), std::string::npos) << data.error();
}

// Any other account makes its items wherever the system lets it, but a folder it cannot
// even look in is refused at once, naming the folder that keeps it out and the system's
// reason, whichever way it is named.
TEST_F(AccountFolders, AFolderThisAccountCannotLookInIsRefusedWithTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  const fs::path closed = root_.path() / "closed";
  fs::create_directories(closed / "home");
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(closed.c_str(), 4343, 4343), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const fs::path bait = root_.path() / "bait";
  fs::create_directories(bait);
  for (const fs::path& home : {closed / "home", bait / "missing" / ".." / ".." / "closed" / "home"}) {
    SCOPED_TRACE(home);
    const std::string said = as_account(kNobody, [&] {
      ::setenv("HOME", home.c_str(), 1);
      auto data = local_app_data_dir();
      return data ? "given " + data->string() : data.error();
    });
    EXPECT_EQ(said, "Cannot inspect the folder " + closed.string() + " for nobody (65534): Permission denied.");
  }
  // A base folder variable that names the closed folder itself, or a folder inside it:
  // refused the same way, not handed out to fail at the first item made or examined there.
  for (const Kind& kind : kKinds) {
    for (const fs::path& named : {closed, closed / "home", closed / "missing"}) {
      SCOPED_TRACE(std::string(kind.variable) + "=" + named.string());
      const std::string said = as_account(kNobody, [&] {
        ::setenv(kind.variable, named.c_str(), 1);
        auto folder = kind.lookup();
        return folder ? "given " + folder->string() : folder.error();
      });
      EXPECT_EQ(said, "Cannot inspect the folder " + closed.string() + " for nobody (65534): Permission denied.");
    }
  }
  EXPECT_TRUE(fs::is_empty(bait));
}

// ---- whose group lets whom in ----

// The account and group databases of one look: they stand in for the system's files in
// a mount namespace of the child that looks, where the real name service reads them.
struct Databases {
  std::string passwd;
  std::string group;
  std::string nsswitch = "passwd: files systemd\ngroup: files [SUCCESS=merge] systemd\n";
};

// What `look` answers in a child process run as `uid` (group `gid`) with `databases`;
// nullopt when this system gives no mount namespace to put them in.
std::optional<std::string> with_databases(const fs::path& dir, const Databases& databases, uid_t uid, gid_t gid,
                                          const std::function<std::string()>& look) {
  const std::pair<const char*, const std::string*> files[] = {
      {"/etc/passwd", &databases.passwd}, {"/etc/group", &databases.group}, {"/etc/nsswitch.conf", &databases.nsswitch}};
  for (const auto& [name, text] : files) {
    const fs::path copy = dir / fs::path(name).filename();
    testing::write_file(copy, *text);
    ::chmod(copy.c_str(), 0644);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    for (const auto& [name, text] : files) {
      const fs::path copy = dir / fs::path(name).filename();
      if (::mount(copy.c_str(), name, nullptr, MS_BIND, nullptr) != 0) _exit(3);
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string answer = look();
    (void)!::write(ends[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child failed)";
  return answer;
}

// A group write bit lets in the group's other accounts, and nobody when the group is the
// account's own (a user private group, with umask 002: folders 0775). Whether it is, the
// group and password databases tell: no other member, no other account's primary
// group. Databases that cannot tell in full (a group no entry names, accounts from a
// directory service) and access-list entries that let another account or a group write
// make the folder shared, and the names the account keeps there carry its number.
TEST_F(AccountFolders, AGroupWriteBitSharesAFolderOnlyWithTheGroupsOtherAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account with databases of its own";
  constexpr uid_t kAlice = 4245;
  constexpr gid_t kShared = 4300;
  const Databases plain{
      "root:x:0:0:root:/root:/bin/sh\nalice:x:4245:4245::/home/alice:/bin/sh\nbob:x:4246:4246::/home/bob:/bin/sh\n",
      "root:x:0:\nalice:x:4245:\nbob:x:4246:\nshared:x:4300:alice,bob\n"};
  struct Row {
    const char* name;
    mode_t mode;
    gid_t group;
    bool own;                      // the account's own: names as they are
    std::string passwd_more = "";  // lines added to the password database
    std::string group_more = "";   // lines added to the group database
    const char* acl = nullptr;     // an access-list entry (setfacl -m)
    std::optional<std::string> nsswitch = std::nullopt;
  };
  const Row rows[] = {
      {"closed to all", 0700, kAlice, true},
      {"the account's private group", 0775, kAlice, true},
      {"the private group naming the account as its member", 02775, kAlice, true, "", "alice2:x:4245:alice\n"},
      {"private group, another account may read by its access list", 0775, kAlice, true, "", "", "u:4246:r-x"},
      {"a group with another member", 0775, kShared, false},
      {"another account's primary group", 0775, kAlice, false, "carol:x:4247:4245::/:/bin/sh\n"},
      {"a second entry of the group's number with another member", 0775, kAlice, false, "", "alias:x:4245:bob\n"},
      {"a group no entry names", 0775, 4299, false},
      {"group 0, which accounts outside the databases share", 0775, 0, false},
      {"accounts also from a directory service", 0775, kAlice, false, "", "", nullptr,
       "passwd: files ldap\ngroup: files\n"},
      {"accounts brought in by compat lines", 0775, kAlice, false, "+@staff\n"},
      {"private group, another account may write by its access list", 0775, kAlice, false, "", "", "u:4246:rwx"},
      {"private group, a group may write by its access list", 0775, kAlice, false, "", "", "g:4246:rwx"},
      {"others may write", 0777, kAlice, false},
      {"a sticky folder open to all", 01777, kAlice, false},
  };
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = root_.path() / "base";
    fs::remove_all(folder);
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kAlice, row.group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    if (row.acl) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(row.acl) + " '" + folder.string() + "'").c_str()), 0);
    }
    Databases databases{plain.passwd + row.passwd_more, plain.group + row.group_more,
                        row.nsswitch.value_or(plain.nsswitch)};
    const fs::path files = root_.path() / "databases";
    fs::create_directories(files);
    auto said = with_databases(files, databases, kAlice, kAlice, [&] {
      HeldFolder base(folder, ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (base.fd() < 0) return std::string("(cannot open)");
      return account_folder_name(base, "kestrune");
    });
    if (!said) GTEST_SKIP() << "no mount namespace for databases of the test's own";
    EXPECT_EQ(*said, row.own ? "kestrune" : "kestrune-4245");
  }
}

}  // namespace
}  // namespace kestrune::os
