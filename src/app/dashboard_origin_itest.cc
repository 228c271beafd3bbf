// The dashboard address check against Node's URL parser.
#include "app/dashboard_origin.h"
#include "bridge/bridge_app.h"
#include "install/storage/locks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;

// Addresses a page might send, written to probe the parser's corners.
const std::vector<std::string> kAddresses = {
    "http://localhost:8080/", "HTTP://LOCALHOST:8080", "http://localhost:8080",
    "  http://localhost:8080/ \n", "http://loc\talhost:8080/", "http://localhost:08080/",
    "http://127.0.0.1:8080/", "https://localhost:8080/", "http://localhost:80/",
    "https://example.com:443/", "https://Example.COM", "https://example.com.:8443/",
    "http:localhost:8080", "http:/localhost:8080/", "http:///localhost:8080/",
    "http:\\\\localhost:8080\\", "http://localhost:8080/.", "http://localhost:8080/./",
    "http://localhost:8080/a/..", "http://localhost:8080/%2e", "http://localhost:8080/%2E%2e",
    "http://localhost:8080/..", "http://localhost:8080//", "http://localhost:8080/a",
    "http://localhost:8080/?", "http://localhost:8080/?a=1", "http://localhost:8080/#",
    "http://localhost:8080#x", "http://localhost:8080?", "http://@localhost:8080/",
    "http://:@localhost:8080/", "http://user@localhost:8080/", "http://:pw@localhost:8080/",
    "http://a@b@localhost:8080/", "http://user@/", "http://:8080/", "http:///", "http://",
    "http:", "localhost:8080", "//localhost:8080/", "/", "", "ftp://example.com/",
    "file:///etc/passwd", "javascript:alert(1)", "ws://localhost:8080/",
    "data:text/html,x", "http://localhost:65535/", "http://localhost:65536/",
    "http://localhost:0/", "http://localhost:/", "http://localhost:8o80/",
    "http://localhost:8080:80/", "http://0x7f.1:8080/", "http://0177.0.0.1/",
    "http://2130706433/", "http://127.1/", "http://1.2.3.256/", "http://1.2.3.4.5/",
    "http://1.2.3.4./", "http://foo.1/", "http://foo.0x/", "http://0x100000000/",
    "http://4294967295/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/",
    "http://[::FFFF:127.0.0.1]/", "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:0:3]/",
    "http://[::]/", "http://[::1/", "http://[:1]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/", "http://[::01.2.3.4]/", "http://ex%41mple.com/",
    "http://a%2Fb.com/", "http://a%25b.com/", "http://a b.com/", "http://a<b.com/",
    "http://a^b.com/", "http://a|b.com/", "http://a_b-c.com/", "http://%zz.com/",
    "http://\xC3\xA9xample.com/", "http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/",
    "http://XN--BCHER-KVA.de/", "http://xn--/", "http://EXAMPLE.com%2E/",
    "http://%C3%A9xample.com/", "http://%FF.com/", "http://exa\xE3\x80\x82mple.com/",
    "http://\xEF\xBC\xA5xample.com/", "https://dashboard.example.com/",
    "https://dashboard.example.com:8443", "https://dash-board.example.com/\t",
    "http://localhost:8080/\x01", "\x01http://localhost:8080/", "http://[::1]:80/",
    "HtTpS://[::1]:443/", "http://127.0.0.1:8080\\", "http://localhost:8080/%2e%2e/",
    "http://localhost:8080/a/../b/..", "http://localhost:8080/a/%2e%2E/",
    "http://\xC3\x9F.de/", "http://xn--zca.de/", "http://a..b/", "http://.../",
    "http://\xE2\x98\x83.net/", "http://xn--n3h.net/", "http://%e2%98%83.net/", "http://\xE2\x88\x9A.com/",
    "http://\xE2\x98\x83.net:8080/", "http://\xE2\x88\x9A.com:8443/", "https://\xF0\x9F\x92\xA9.la/",
    "http://-\xE2\x98\x83-.net/", "http://xn--/", "http://xn--zz.com/", "http://a\xE2\x80\x8D" "b.com/",
    "http://\xE2\x98\x83<.net/", "http://\xD7\x90" "a.com/", "http://\xD8\xA7\xD9\xA1.com/",
    // Node's URL takes "http://\xD9\xA1.com/" (an Arabic-Indic digit alone), which the Bidi
    // rule refuses: the unit test holds it refused.
};

// Writes a small Node script and the addresses as a JSON array into dir, then runs node. It
// returns node's stdout: one entry per address, either the href or null. The href is kept only
// when the scheme is http or https and the href equals the origin plus "/".
std::string run_node(const fs::path& dir) {
  const fs::path script = dir / "oracle.js";
  std::ofstream(script) << R"(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    const plain = (u.protocol === 'http:' || u.protocol === 'https:') &&
        u.href === u.origin + '/';
    return plain ? u.href : null;
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
)";
  std::ofstream(dir / "inputs.json") << nlohmann::json(kAddresses).dump();
  const std::string command =
      "node " + script.string() + " " + (dir / "inputs.json").string();
  // If popen fails, the empty result fails the caller's is_array assertion.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A nonzero exit, including when node cannot be run, fails the test; the output read so far is
  // still returned.
  EXPECT_EQ(pclose(pipe), 0) << "node failed";
  return out;
}

// Compares dashboard_origin with Node's URL parser, address by address: both must refuse or both
// must give the same serialisation.
TEST(DashboardOriginTest, AgreesWithNodeUrl) {
  char pattern[] = "/tmp/kestrune-origin-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then names the directory it created.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // With exceptions off, output that is not JSON becomes a discarded value, which the is_array
  // check catches.
  const nlohmann::json oracle = nlohmann::json::parse(run_node(dir), nullptr, false);
  // The directory is removed before any ASSERT can return early, so it is never left behind.
  fs::remove_all(dir);
  ASSERT_TRUE(oracle.is_array()) << "no answer from node";
  // Answers are matched to inputs by index, so the counts must agree.
  ASSERT_EQ(oracle.size(), kAddresses.size());
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    const Result<std::string> ours = dashboard_origin(kAddresses[i]);
    const nlohmann::json& node = oracle[i];
    // Null means Node refused, so dashboard_origin must refuse too; otherwise "(refused)" marks
    // our refusal in the failure output.
    if (node.is_null()) {
      EXPECT_FALSE(ours.has_value()) << "'" << kAddresses[i] << "' gave " << ours.value_or("");
    } else {
      EXPECT_EQ(ours.value_or("(refused)"), node.get<std::string>())
          << "'" << kAddresses[i] << "'";
    }
  }
}

}  // namespace
}  // namespace kestrune::app
