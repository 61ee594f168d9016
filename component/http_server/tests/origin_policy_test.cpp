// Which browser origins the server lets through: the check that keeps web pages the user visits
// from driving the program.
#include <gtest/gtest.h>

#include "origin_policy.h"

namespace Vorlan {
namespace Http {
namespace {

TEST(OriginPolicyTest, LoopbackOriginsAreRecognisedAndLookalikesAreNot) {
  const struct {
    const char* origin;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1", true},          {"http://127.0.0.1:8080", true},
      {"https://localhost:3000", true},    {"HTTP://LOCALHOST", true},
      {"http://127.1.2.3", true},          {"http://[::1]:9000", true},
      {"http://localhost/", true},         {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false}, {"http://evil.example#@localhost", false},
      {"http://user@localhost", false},    {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},       {"http://127.0.0", false},
      {"file://localhost", false},         {"null", false},
      {"", false},                         {"http://localhost:", false},
      {"http://localhost:80a", false},     {"http://[::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OriginPolicy::IsLoopbackOrigin(c.origin), c.loopback) << c.origin;
}

TEST(OriginPolicyTest, AllowListDecides) {
  const struct {
    std::vector<std::string> allowed;
    bool present;
    const char* origin;
    bool allows;
  } cases[] = {
      // Default: native clients and loopback pages only.
      {{}, false, "", true},
      {{}, true, "http://127.0.0.1:5000", true},
      {{}, true, "https://front.example", false},
      {{}, true, "null", false},
      // A list replaces the default; "loopback" brings it back.
      {{"https://front.example"}, true, "HTTPS://Front.Example/", true},
      {{"https://front.example"}, true, "http://127.0.0.1", false},
      {{"https://front.example"}, true, "https://front.example:444", false},
      {{"https://front.example", "loopback"}, true, "http://localhost:1", true},
      {{"https://front.example"}, false, "", true},
      {{"*"}, true, "https://anything.example", true},
      // Blank entries are no entries.
      {{" ", ""}, true, "http://localhost", true},
      {{" ", ""}, true, "https://front.example", false},
  };
  for (const auto& c : cases) {
    const OriginPolicy policy(c.allowed);
    EXPECT_EQ(policy.Allows(c.present, c.origin), c.allows)
        << c.origin << " with " << c.allowed.size() << " entries";
  }
}

}  // namespace
}  // namespace Http
}  // namespace Vorlan
