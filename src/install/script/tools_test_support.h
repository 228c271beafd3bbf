#pragma once

// Tools roots for the update scripts built from the system's own programs, with some
// left out for the test to stand in, and the stand-in `openssl` that attacks a file at
// a program-signature check. Included by tests only.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace kestrune::install::testing {

// Links every program of /usr/bin into `folder`/usr/bin but those `left_out` names,
// and /bin/sh into `folder`/bin.
inline void link_system_tools(const std::filesystem::path& folder, const std::set<std::string>& left_out) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "usr/bin");
  fs::create_directories(folder / "bin");
  for (const auto& entry : fs::directory_iterator("/usr/bin")) {
    const fs::path name = entry.path().filename();
    if (!left_out.contains(name.string())) fs::create_symlink(entry.path(), folder / "usr/bin" / name);
  }
  fs::create_symlink("/bin/sh", folder / "bin/sh");
}

// Writes into a tools root without `openssl` one that attacks a file on the Nth
// program-signature check (KESTRUNE_TEST_ATTACK_AT), at that check's last step
// (`openssl x509`), once the bytes it judges have been read: it writes the file
// KESTRUNE_TEST_ATTACK_DIR/payload into KESTRUNE_TEST_ATTACK_TARGET in place, or
// through a hard link made then, or renames a copy of it over the target's path
// (KESTRUNE_TEST_ATTACK_HOW: write, link, rename). With KESTRUNE_TEST_ATTACK_WHEN=check
// the check goes on once the attack is done; with `after`, the attack starts once the
// check's process has gone. The attacker leaves the check's process tree and group, so
// that it outlives the check (the check goes on only once it has left: the runner ends
// whatever is left in the check's group), and notes in `done` whether its write went
// through.
inline void write_signature_attacker(const std::filesystem::path& folder) {
  std::ofstream(folder / "attack") << "#!/bin/sh\n"
                                      "d=$KESTRUNE_TEST_ATTACK_DIR\n"
                                      "target=$KESTRUNE_TEST_ATTACK_TARGET\n"
                                      ": > \"$d/left\"\n"
                                      "if [ -n \"$1\" ]; then\n"
                                      "  while kill -0 \"$1\" 2> /dev/null; do sleep 0.01; done\n"
                                      "fi\n"
                                      "case $KESTRUNE_TEST_ATTACK_HOW in\n"
                                      "  write) cat \"$d/payload\" > \"$target\" ;;\n"
                                      "  link) ln -f \"$target\" \"$d/link\" && cat \"$d/payload\" > \"$d/link\" ;;\n"
                                      "  rename) cp \"$d/payload\" \"$d/renamed\" && mv -f \"$d/renamed\" \"$target\" ;;\n"
                                      "esac\n"
                                      "if [ $? -eq 0 ]; then echo written >> \"$d/done\"; else echo refused >> \"$d/done\"; fi\n";
  std::ofstream(folder / "usr/bin/openssl")
      << "#!/bin/sh\n"
         "d=$KESTRUNE_TEST_ATTACK_DIR\n"
         "if [ \"$1\" = x509 ]; then\n"
         "  echo >> \"$d/count\"\n"
         "  if [ \"$(wc -l < \"$d/count\")\" -eq \"$KESTRUNE_TEST_ATTACK_AT\" ]; then\n"
         "    check=\n"
         "    [ \"$KESTRUNE_TEST_ATTACK_WHEN\" = check ] || check=$(cut -d ' ' -f 5 /proc/$$/stat)\n"
         "    rm -f \"$d/left\"\n"
         "    env -u KESTRUNE_PROCESS_TREE setsid sh \""
      << (folder / "attack").string()
      << "\" \"$check\" < /dev/null > /dev/null 2>&1 3<&- 4<&- 5<&- &\n"
         "    i=0\n"
         "    until [ -e \"$d/left\" ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i + 1)); done\n"
         "    if [ \"$KESTRUNE_TEST_ATTACK_WHEN\" = check ]; then\n"
         "      until [ -s \"$d/done\" ]; do sleep 0.01; done\n"
         "    fi\n"
         "  fi\n"
         "fi\n"
         "exec /usr/bin/openssl \"$@\"\n";
  ::chmod((folder / "usr/bin/openssl").c_str(), 0755);
}

}  // namespace kestrune::install::testing
