// sign-program: the maker's release step that signs a program or installer.
//
//   sign-program --cert C --key K --tsa-cert T --tsa-key TK FILE
//
// Signs FILE with the code-signing certificate C and its key K (a detached CMS
// signature), has the time-stamping authority T with its key TK stamp that
// signature (an RFC 3161 token), and appends both as the signature block that the
// update script checks. FILE keeps its permissions and is replaced in one rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "install/signature_block.h"
#include "os/files.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;
using kestrune::os::read_bounded;

constexpr std::uint64_t kFileLimit = 0x40000000;

int usage() {
  std::fputs("usage: sign-program --cert C --key K --tsa-cert T --tsa-key TK FILE\n", stderr);
  return 2;
}

int failed(const std::string& text) {
  std::fprintf(stderr, "sign-program: %s\n", text.c_str());
  return 1;
}

// Runs `openssl` with the arguments, its output discarded; true on exit code 0.
bool openssl(std::vector<std::string> args) {
  kestrune::os::SpawnOptions options;
  options.program = "/usr/bin/openssl";
  options.args = std::move(args);
  options.stdout_mode = kestrune::os::Stdio::Null;
  options.stderr_mode = kestrune::os::Stdio::Null;
  auto child = kestrune::os::spawn(options);
  if (!child) return false;
  auto code = kestrune::os::wait_exit(*child);
  return code && *code == 0;
}

std::expected<std::string, std::string> read_whole(const fs::path& path, std::uint64_t limit) {
  auto file = kestrune::os::open_read_no_follow(path);
  if (!file) return std::unexpected("cannot open " + path.string() + ": " + file.error().text);
  auto bytes = read_bounded(file->get(), limit);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error().text);
  return *bytes;
}

struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  kestrune::os::ignore_sigpipe();
  std::map<std::string, std::string> options;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--cert" || arg == "--key" || arg == "--tsa-cert" || arg == "--tsa-key") && i + 1 < argc) {
      options[std::string(arg)] = argv[++i];
    } else if (file.empty() && !arg.starts_with("--")) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (file.empty() || options.size() != 4) return usage();

  struct stat info{};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return failed("not a file: " + file);

  char pattern[] = "/tmp/sign-program-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return failed("cannot make a scratch folder");
  Scratch scratch{pattern};
  const fs::path content = scratch.path / "content";
  const fs::path cms = scratch.path / "cms.der";
  const fs::path query = scratch.path / "query.tsq";
  const fs::path token = scratch.path / "token.der";
  const fs::path config = scratch.path / "tsa.cnf";

  // The bytes signed are read once; the file written back is exactly those plus the block.
  auto bytes = read_whole(file, kFileLimit);
  if (!bytes) return failed(bytes.error());
  if (!kestrune::os::write_file_atomically(content, *bytes)) return failed("cannot write a scratch copy");
  std::string config_text(kestrune::install::kTimeStampAuthorityConfig);
  config_text.replace(config_text.find("SERIAL"), 6, (scratch.path / "serial").string());
  if (!kestrune::os::write_file_atomically(config, config_text)) return failed("cannot write a scratch file");

  if (!openssl({"cms", "-sign", "-binary", "-md", "sha256", "-in", content.string(), "-signer", options["--cert"],
                "-inkey", options["--key"], "-outform", "DER", "-out", cms.string()})) {
    return failed("the CMS signature failed");
  }
  if (!openssl({"ts", "-query", "-data", cms.string(), "-sha256", "-cert", "-out", query.string()}) ||
      !openssl({"ts", "-reply", "-config", config.string(), "-queryfile", query.string(), "-signer",
                options["--tsa-cert"], "-inkey", options["--tsa-key"], "-token_out", "-out", token.string()})) {
    return failed("the time stamp failed");
  }
  auto cms_der = read_whole(cms, kestrune::install::kSignaturePartLimit);
  auto token_der = read_whole(token, kestrune::install::kSignaturePartLimit);
  if (!cms_der || !token_der) return failed("the signature parts are unreadable or too large");

  *bytes += kestrune::install::signature_block(*cms_der, *token_der);
  const fs::path target = fs::absolute(file);
  if (auto written = kestrune::os::write_file_atomically(target, *bytes); !written) {
    return failed("cannot replace " + file + ": " + written.error().text);
  }
  ::chmod(target.c_str(), info.st_mode & 07777);
  return 0;
}
