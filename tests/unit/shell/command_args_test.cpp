#include "shell/command_args.hpp"

#include <gtest/gtest.h>

namespace brisel::shell {
namespace {

using support::json::Json;

TEST(CommandArgs, RequiredStringsMustBeStrings) {
  EXPECT_EQ(required_string_arg(Json::parse(R"({"callId":"c1","x":1})"), "accept_incoming_call", "callId"), "c1");
  EXPECT_EQ(required_string_arg(Json::parse(R"({"callId":""})"), "accept_incoming_call", "callId"), "");
  for (const char* bad : {R"({})", R"({"callId":null})", R"({"callId":5})", R"({"callId":["c"]})", R"([])", "null"}) {
    auto v = required_string_arg(Json::parse(bad), "accept_incoming_call", "callId");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "invalid argument `callId` for command `accept_incoming_call`");
  }
}

TEST(CommandArgs, AttentionReportRules) {
  using namespace std::chrono_literals;
  struct Case {
    const char* args;
    bool ok;
    std::optional<std::string> id;
    std::optional<std::chrono::milliseconds> ago;
  };
  const Case cases[] = {
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"activeConversationId":null,"interactedAgoMs":null})", true, std::nullopt, std::nullopt},
      {R"({"activeConversationId":"abc","interactedAgoMs":0})", true, "abc", 0ms},
      {R"({"interactedAgoMs":3600000})", true, std::nullopt, 3600000ms},
      {R"({"interactedAgoMs":5000000})", true, std::nullopt, 3600000ms},
      {R"({"interactedAgoMs":18446744073709551615})", true, std::nullopt, 3600000ms},
      {R"({"interactedAgoMs":-1})", false, std::nullopt, std::nullopt},
      {R"({"interactedAgoMs":1.5})", false, std::nullopt, std::nullopt},
      {R"({"interactedAgoMs":1.0})", false, std::nullopt, std::nullopt},
      {R"({"interactedAgoMs":"5"})", false, std::nullopt, std::nullopt},
      {R"({"interactedAgoMs":18446744073709551616})", false, std::nullopt, std::nullopt},
      {R"({"activeConversationId":7})", false, std::nullopt, std::nullopt},
      {R"({"unrelated":{"x":1}})", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto report = read_attention_report(Json::parse(c.args));
    ASSERT_EQ(report.has_value(), c.ok) << c.args;
    if (!c.ok) continue;
    EXPECT_EQ(report->active_conversation_id, c.id) << c.args;
    EXPECT_EQ(report->interacted_ago, c.ago) << c.args;
  }
}

}  // namespace
}  // namespace brisel::shell
