/*
 * Checks the exact text that the routing functions build, with small tables of inputs and expected
 * strings. The encoder comes first because the ids in call and notification routes appear escaped
 * by the same rules. The tests share no state, so their order does not matter, and a failing table
 * row prints its inputs.
 */
#include "notifications/routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brisel::notifications::routing {
namespace {

TEST(Routing, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The row with a null byte passes its length, 3: built from the bare literal, the string would
  // end after "a" and the escape %00 would go untested.
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"?&=%#+", "%3F%26%3D%25%23%2B"},
      {"\xC3\xA9", "%C3%A9"},                // e with acute accent, byte by byte
      {"\xF0\x9F\x94\x94", "%F0%9F%94%94"},  // a four-byte character
      {"\xFF\x80", "%FF%80"},                // bytes that are not UTF-8 are encoded all the same
      {std::string("a\0b", 3), "a%00b"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_route_component(c.in), c.out) << c.in;
}

TEST(Routing, CallRouteEncodesBothIdsEvenWhenEmpty) {
  EXPECT_EQ(route_for_call("c-1", "call-1"), "/calls/c-1?callId=call-1");
  EXPECT_EQ(route_for_call("c/1", "a&b=c"), "/calls/c%2F1?callId=a%26b%3Dc");
  EXPECT_EQ(route_for_call("", ""), "/calls/?callId=");
}

// A route needs a non-empty channel and an exactly matching type, so "Thread" and "message " give
// none. A parent id adds thread= and stands in for a missing message id: p-1 alone gives
// thread=p-1&message=p-1.
TEST(Routing, NotificationRouteDependsOnChannelTypeAndWhichIdsArePresent) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string type;
    Opt channel, message, parent;
    Opt route;
  };
  const std::vector<Case> cases = {
      {"message", "c-1", {}, {}, "/messages/c-1"},
      {"message", "c-1", "m-1", {}, "/messages/c-1?message=m-1"},
      {"thread", "c-1", {}, "p-1", "/messages/c-1?thread=p-1&message=p-1"},
      {"thread", "c-1", "m-1", "p-1", "/messages/c-1?thread=p-1&message=m-1"},
      {"channel", "c-1", "m-1", {}, "/messages/c-1?message=m-1"},
      {"message_ping", "c-1", {}, {}, "/messages/c-1"},
      {"message", "c-1", "", "", "/messages/c-1"},  // empty ids count as absent
      {"thread", "c-1", "", "p-1", "/messages/c-1?thread=p-1&message=p-1"},
      {"message", "c 1", "m/1", "p?1", "/messages/c%201?thread=p%3F1&message=m%2F1"},
      {"message", " ", {}, {}, "/messages/%20"},  // ids are not trimmed
      {"message", {}, "m-1", {}, {}},
      {"message", "", "m-1", {}, {}},
      {"call", "c-1", "m-1", {}, {}},
      {"system", "c-1", {}, {}, {}},
      {"Thread", "c-1", {}, {}, {}},
      {"", "c-1", {}, {}, {}},
      {"message ", "c-1", {}, {}, {}},
  };
  // An absent id prints as "-", which keeps it apart from an empty one.
  for (const auto& c : cases)
    EXPECT_EQ(route_for_notification(c.type, c.channel, c.message, c.parent), c.route)
        << c.type << " " << c.channel.value_or("-") << " " << c.message.value_or("-") << " " << c.parent.value_or("-");
}

}  // namespace
}  // namespace brisel::notifications::routing
