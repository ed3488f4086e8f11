/*
 * Follows an error up through two small functions, checking that each context is put in front of
 * the message and that a named error type can still be recognised underneath.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Gone {
  std::string message() const { return "the connection it started on is gone"; }
};

Result<int> parse_port(const std::string& s) {
  if (s.empty()) return Error("empty port");
  return std::stoi(s);
}

// An empty string fails in parse_port and TRY returns that error with its context; "0" gives Gone;
// "41" gives 42.
Result<int> connect_to(const std::string& port) {
  int p = TRY(parse_port(port).context("reading the port"));
  if (p == 0) return Gone{};
  return p + 1;
}

TEST(Error, ChainShowsOutermostFirst) {
  auto r = connect_to("").context("connect");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "connect: reading the port: empty port");
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"connect", "reading the port", "empty port"}));
  EXPECT_EQ(r.error().root_message(), "empty port");
}

TEST(Error, NamedErrorsSurviveContext) {
  auto r = connect_to("0").context("join");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Gone>());
  EXPECT_EQ(r.error().to_string(), "join: the connection it started on is gone");
  // A plain text error must not pass for a named one.
  EXPECT_FALSE(Error("x").is<Gone>());
  EXPECT_EQ(*connect_to("41"), 42);
}

}  // namespace
}  // namespace base
