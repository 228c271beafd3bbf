/*
 * Runs open_dashboard over a table of URLs and fake services, checking for each case the returned
 * error, whether the session was requested, and what URL reached the browser. Plain origins are
 * opened directly in lower-case form with a trailing slash. The localhost:8080 origin asks for a
 * session first, and the reply decides between a hand-off URL, the plain origin, and each failure
 * text.
 */
#include "app/dashboard_handoff.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::app {
namespace {

// 43 characters matches kNonceLength, and "kdsh_" plus 43 gives the 48 of kSessionLength, so these
// pass the listener's form checks unless shortened.
const std::string kNonce(43, 'n');
const std::string kSession = "kdsh_" + std::string(43, 'S');

TEST(DashboardHandoffTest, OpenDashboardOutcomes) {
  struct Case {
    const char* name;
    const char* url;
    Result<nlohmann::json> session;
    bool browser_opens;
    std::string error;       // empty: success
    // The hand-off URL's port is chosen by the system, so "*" checks only its prefix and nonce
    // ending.
    std::string opened;      // what reached the browser; "*" for the hand-off URL
    bool session_requested;
  };
  const nlohmann::json good = {{"session", kSession}, {"nonce", kNonce}};
  // A "managed" that is not a boolean still leads to the hand-off, while managed false opens the
  // plain origin; a session or nonce one character short passes the reply checks but fails when
  // the listener is prepared.
  const Case cases[] = {
      {"plain origin", "https://Dash.example.com", good, true, "", "https://dash.example.com/",
       false},
      {"plain origin, no browser", "https://dash.example.com/", good, false,
       std::string(kBrowserText), "https://dash.example.com/", false},
      {"not an origin", "https://dash.example.com/x", good, true, std::string(kNotAnOriginText),
       "", false},
      {"hand-off", "HTTP://LOCALHOST:8080", good, true, "", "*", true},
      {"hand-off, no browser", "http://localhost:8080/", good, false, std::string(kBrowserText),
       "*", true},
      {"unmanaged", "http://localhost:8080/", nlohmann::json{{"managed", false}}, true, "",
       "http://localhost:8080/", true},
      {"managed not a boolean", "http://localhost:8080/",
       nlohmann::json{{"managed", 0}, {"session", kSession}, {"nonce", kNonce}}, true, "", "*",
       true},
      {"sensor failure passes through", "http://localhost:8080/",
       fail("A desktop update or sensor operation is in progress. Try again shortly."), true,
       "A desktop update or sensor operation is in progress. Try again shortly.", "", true},
      {"no session", "http://localhost:8080/", nlohmann::json{{"nonce", kNonce}}, true,
       std::string(kInvalidSessionText), "", true},
      {"session not a string", "http://localhost:8080/",
       nlohmann::json{{"session", 1}, {"nonce", kNonce}}, true, std::string(kInvalidSessionText),
       "", true},
      {"no nonce", "http://localhost:8080/", nlohmann::json{{"session", kSession}}, true,
       std::string(kInvalidHandoffText), "", true},
      {"data not an object", "http://localhost:8080/", nlohmann::json("x"), true,
       std::string(kInvalidSessionText), "", true},
      {"short session", "http://localhost:8080/",
       nlohmann::json{{"session", kSession.substr(1)}, {"nonce", kNonce}}, true,
       std::string(kPrepareText), "", true},
      {"short nonce", "http://localhost:8080/",
       nlohmann::json{{"session", kSession}, {"nonce", kNonce.substr(1)}}, true,
       std::string(kPrepareText), "", true},
  };
  for (const Case& c : cases) {
    std::string opened;
    bool requested = false;
    // The fakes record what open_dashboard does: the URL given to the browser, and whether the
    // session was asked for.
    DashboardServices services{
        [&](const std::string& url) {
          opened = url;
          return c.browser_opens;
        },
        [&]() {
          requested = true;
          return c.session;
        }};
    const Status got = open_dashboard(c.url, services);
    // A success is compared as an empty error text, so one expectation covers both outcomes.
    EXPECT_EQ(got.has_value() ? "" : got.error(), c.error) << c.name;
    EXPECT_EQ(requested, c.session_requested) << c.name;
    // Only the hand-off cases use "*"; every other case must match the opened URL exactly, with ""
    // meaning nothing was opened.
    if (c.opened == "*") {
      EXPECT_TRUE(opened.starts_with("http://localhost:") && opened.ends_with("/" + kNonce))
          << c.name << ": " << opened;
    } else {
      EXPECT_EQ(opened, c.opened) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::app
