#include "app/dashboard_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::app {
namespace {

TEST(DashboardOriginTest, LocalOriginForms) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"HTTP://LocalHost:8080", "http://localhost:8080/"},
      {"http://localhost:8080/", "http://localhost:8080/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"https://localhost:8080/", "https://localhost:8080/"},
      {"https://dashboard.example.com:443/", "https://dashboard.example.com/"},
      {"http://localhost:8080/app", nullptr},
      {"http://localhost:8080/?q", nullptr},
      {"http://localhost:8080/#f", nullptr},
      {"http://me@localhost:8080/", nullptr},
      {"http://:secret@localhost:8080/", nullptr},
      {"ftp://localhost:8080/", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = dashboard_origin(c.url);
    if (c.origin) {
      EXPECT_EQ(got.value_or("(refused)"), c.origin) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), kNotAnOriginText);
    }
  }
}

// Host names as the URL standard maps them (UTS #46, non-transitional): symbols and
// other names outside IDNA2008 are hosts like any other; what the standard refuses stays
// refused.
TEST(DashboardOriginTest, InternationalHostNames) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      // Symbols, written as they are, as their A-labels and percent-encoded.
      {"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
      {"http://\xE2\x98\x83.net:8080/", "http://xn--n3h.net:8080/"},
      {"http://xn--n3h.net/", "http://xn--n3h.net/"},
      {"http://XN--N3H.net:8080/", "http://xn--n3h.net:8080/"},
      {"http://%e2%98%83.net/", "http://xn--n3h.net/"},
      {"http://\xE2\x88\x9A.com/", "http://xn--19g.com/"},
      {"http://\xE2\x88\x9A.com:8443", "http://xn--19g.com:8443/"},
      {"https://\xF0\x9F\x92\xA9.la/", "https://xn--ls8h.la/"},
      // Non-transitional: sharp s stays itself.
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      // Hyphens anywhere and empty labels are the standard's to allow.
      {"http://-\xE2\x98\x83-.net/", "http://xn-----fsx.net/"},
      {"http://ab--\xE2\x98\x83.net/", "http://xn--ab---8g3b.net/"},
      {"http://\xE2\x98\x83..net/", "http://xn--n3h..net/"},
      {"http://\xE3\x80\x82/", "http://./"},
      // A right-to-left label that keeps the Bidi rule; a zero width non-joiner where
      // the joining rule allows it.
      {"http://\xD8\xA7\xD9\xA1.com/", "http://xn--mgb0j.com/"},
      {"http://\xD8\xA8\xE2\x80\x8C\xD9\x84.com/", "http://xn--ngb0d921i.com/"},
      // The Bidi rule: a label of a right-to-left name begins with a letter, never with
      // an Arabic-Indic digit (as Unicode's conformance data for UTS #46 has it).
      {"http://\xD9\xA1.com/", nullptr},
      {"http://\xD9\xA1.com:8080/", nullptr},
      {"http://xn--9hb.com/", nullptr},
      {"http://\xD7\x90" "a.com/", nullptr},
      // Joiners outside their context, a leading combining mark, disallowed code points.
      {"http://a\xE2\x80\x8D" "b.com/", nullptr},
      {"http://a\xE2\x80\x8C" "b.com/", nullptr},
      {"http://\xCC\x81" "a.com/", nullptr},
      {"http://\xE2\x92\x88.com/", nullptr},
      {"http://%ef%bf%bd.com/", nullptr},
      // Bad Punycode, and an A-label that does not come back as itself.
      {"http://xn--/", nullptr},
      {"http://xn--zz.com/", nullptr},
      {"http://xn--n3h.xn--zz/", nullptr},
      {"http://xn--a-ecp.ru/", nullptr},
      // Forbidden host code points after mapping, an empty host, a number as the last label.
      {"http://\xE2\x98\x83<.net/", nullptr},
      {"http://xn--n3h%7C.net/", nullptr},
      {"http://\xE2\x98\x83%2F.net/", nullptr},
      {"http://\xC2\xAD/", nullptr},
      {"http://\xE2\x98\x83.1/", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = dashboard_origin(c.url);
    if (c.origin) {
      EXPECT_EQ(got.value_or("(refused)"), c.origin) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url << " gave " << got.value_or("");
      EXPECT_EQ(got.error(), kNotAnOriginText);
    }
  }
}

}  // namespace
}  // namespace kestrune::app
