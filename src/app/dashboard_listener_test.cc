/*
 * Unit tests for the dashboard handoff listener's pure helpers. They cover the shape checks on
 * session tokens and nonces, the filter that decides whether a raw HTTP request head may receive
 * the handoff, the fixed redirect answer, and finding a TCP connection's owning uid in a table
 * laid out like Linux's /proc/net/tcp. Every check feeds literal strings, so no socket is opened.
 */
#include "app/dashboard_listener.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::app {
namespace {

// A valid nonce is exactly 43 characters; one fewer, or a trailing '=', is refused below.
const std::string kListenerNonce(43, 'n');
// A valid session is the "kdsh_" prefix plus 43 characters, 48 in all; 47 and 49 are both refused.
const std::string kListenerSession = "kdsh_" + std::string(43, 'S');

// These cases pin the token alphabet: '-' and '_' are accepted, while '+', '/' and '=' are
// refused.
TEST(DashboardListenerTest, SessionAndNonceForms) {
  EXPECT_TRUE(valid_session_token(kListenerSession));
  EXPECT_TRUE(valid_session_token("kdsh_" + std::string(21, '-') + std::string(22, '_')));
  EXPECT_FALSE(valid_session_token(kListenerSession.substr(1)));      // 47 characters
  EXPECT_FALSE(valid_session_token(kListenerSession + "x"));          // 49 characters
  EXPECT_FALSE(valid_session_token("abcd_" + std::string(43, 'S')));  // another prefix
  EXPECT_FALSE(valid_session_token("kdsh_" + std::string(42, 'S') + "+"));
  EXPECT_FALSE(valid_session_token("kdsh_" + std::string(42, 'S') + "/"));
  EXPECT_TRUE(valid_nonce(kListenerNonce));
  EXPECT_FALSE(valid_nonce(kListenerNonce.substr(1)));
  EXPECT_FALSE(valid_nonce(std::string(42, 'n') + "="));

  // prepare_dashboard_handoff gives an empty optional for a malformed session, a malformed nonce,
  // or port 0.
  EXPECT_FALSE(prepare_dashboard_handoff(kListenerSession.substr(1), kListenerNonce, 8080).has_value());
  EXPECT_FALSE(prepare_dashboard_handoff(kListenerSession, kListenerNonce.substr(1), 8080).has_value());
  EXPECT_FALSE(prepare_dashboard_handoff(kListenerSession, kListenerNonce, 0).has_value());
}

// handoff_request_allowed takes the raw head, the exact request line expected and the exact Host
// value expected.
TEST(DashboardListenerTest, RequestHeads) {
  // The only request line accepted is a GET whose whole path is the nonce, under HTTP/1.1.
  const std::string line = "GET /" + kListenerNonce + " HTTP/1.1";
  const std::string host = "localhost:41234";
  struct Case {
    const char* name;
    std::string head;
    bool allowed;
  };
  // Each allowed row starts from this request line and one Host header, then adds headers or swaps
  // them.
  const std::string good = line + "\r\nHost: localhost:41234\r\n";
  // The rows pin these rules. Header names match in any case, and values are trimmed of spaces and
  // tabs. Host must equal the expected text byte for byte, occur once and come before the blank
  // line. Any Origin header refuses. Sec-Fetch-Site may be absent, "none" or "same-origin",
  // compared case-sensitively. Every line needs CRLF and a colon, and the head must be valid
  // UTF-8. Bytes after the blank line are ignored.
  const Case cases[] = {
      {"browser request", good + "Sec-Fetch-Site: none\r\nUser-Agent: x\r\n\r\n", true},
      {"same-origin", good + "Sec-Fetch-Site: same-origin\r\n\r\n", true},
      {"no fetch metadata", good + "\r\n", true},
      {"header names in any case", line + "\r\nhOsT:  localhost:41234 \t\r\n\r\n", true},
      {"bytes after the blank line", good + "\r\nanything at all", true},
      {"host by address", line + "\r\nHost: 127.0.0.1:41234\r\n\r\n", false},
      {"host in upper case", line + "\r\nHost: LOCALHOST:41234\r\n\r\n", false},
      {"host of another port", line + "\r\nHost: localhost:41235\r\n\r\n", false},
      {"two hosts", good + "Host: localhost:41234\r\n\r\n", false},
      {"no host", line + "\r\nAccept: */*\r\n\r\n", false},
      {"origin line", good + "Origin: http://localhost:41234\r\n\r\n", false},
      {"empty origin line", good + "Origin:\r\n\r\n", false},
      {"cross-site fetch", good + "Sec-Fetch-Site: cross-site\r\n\r\n", false},
      {"fetch site in upper case", good + "Sec-Fetch-Site: None\r\n\r\n", false},
      {"header without colon", good + "Broken\r\n\r\n", false},
      {"POST", "POST /" + kListenerNonce + " HTTP/1.1\r\nHost: localhost:41234\r\n\r\n", false},
      {"HTTP/1.0", "GET /" + kListenerNonce + " HTTP/1.0\r\nHost: localhost:41234\r\n\r\n", false},
      {"another path", "GET /x HTTP/1.1\r\nHost: localhost:41234\r\n\r\n", false},
      {"path with query", "GET /" + kListenerNonce + "?a HTTP/1.1\r\nHost: localhost:41234\r\n\r\n",
       false},
      {"invalid UTF-8", good + "X: \xFF\r\n\r\n", false},
      {"host after the blank line does not count", line + "\r\n\r\nHost: localhost:41234\r\n",
       false},
      {"bare line feeds", "GET /" + kListenerNonce + " HTTP/1.1\nHost: localhost:41234\n\n", false},
  };
  // The row name goes into the failure message so a failing case can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(handoff_request_allowed(c.head, line, host), c.allowed) << c.name;
  }
}

TEST(DashboardListenerTest, Answers) {
  EXPECT_EQ(kRefusalAnswer.size(), 89u);
  // The answer is a 303 to the root on the given port that also sets the session cookie. Max-Age
  // 2592000 is 30 × 86400 seconds, that is, 30 days.
  EXPECT_EQ(handoff_redirect_answer(kListenerSession, 8080),
            "HTTP/1.1 303 See Other\r\n"
            "Location: http://localhost:8080/\r\n"
            "Set-Cookie: kestrune_session=" + kListenerSession +
                "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\n"
                "Cache-Control: no-store\r\n"
                "Referrer-Policy: no-referrer\r\n"
                "Content-Length: 0\r\n"
                "Connection: close\r\n\r\n");
}

// Rows are matched on their local and remote address columns, given as hex address:port, and the
// uid column is returned.
TEST(DashboardListenerTest, SocketOwnerFromTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:A0B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
      "       0 11 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:A0B2 01 00000000:00000000 00:00000000 00000000 65534 "
      "       0 12 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:A0B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 "
      "       0 13 1 0000000000000000 20 4 30 10 -1\n";
  // Row 1 (local C350, remote A0B2) gives 65534, and the reversed pair matches row 2 with 1000, so
  // direction matters. The listening row 0 never matches.
  EXPECT_EQ(tcp_socket_owner(table, "0100007F:C350", "0100007F:A0B2"), 65534u);
  // Lower-case hex finds the same row, so the comparison ignores case.
  EXPECT_EQ(tcp_socket_owner(table, "0100007f:c350", "0100007f:a0b2"), 65534u);
  EXPECT_EQ(tcp_socket_owner(table, "0100007F:A0B2", "0100007F:C350"), 1000u);
  // No matching row, or an empty table, gives nullopt.
  EXPECT_EQ(tcp_socket_owner(table, "0100007F:C351", "0100007F:A0B2"), std::nullopt);
  EXPECT_EQ(tcp_socket_owner("", "0100007F:C350", "0100007F:A0B2"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::app
