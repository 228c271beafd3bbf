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
      // Stricter than a browser: libidn2 refuses symbols that the URL standard maps.
      {"http://\xF0\x9F\x92\xA9.la/", nullptr},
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

}  // namespace
}  // namespace kestrune::app
