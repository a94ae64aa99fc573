// Page commands: the admission check runs on what the native side knows before the
// handler, and every call gets exactly one answer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless_backend.hpp"

namespace brisel::platform {
namespace {

using headless::HeadlessRunner;
using support::json::Json;

struct Received {
  std::mutex mutex;
  std::vector<CommandCall> calls;
};

// Builds "main" on the given page and "incoming-call" with a written page; the handler
// answers null for the four commands and records what reached it.
HeadlessRunner make_runner(std::shared_ptr<Received> received) {
  AppBuilder builder;
  builder.data_dir(std::filesystem::temp_directory_path() / "brisel-platform-test")
      .setup([](const AppHandle& app) -> std::expected<void, std::string> {
        WindowSpec main;
        main.label = "main";
        main.url = AppConfig::resolve().web_app_url + "/";
        WindowSpec call;
        call.label = "incoming-call";
        call.html = "<button>Answer</button>";
        if (!app.build_window(main) || !app.build_window(call)) return std::unexpected(std::string("windows"));
        return {};
      })
      .on_page_command([received](const AppHandle&, CommandCall call, Reply reply) {
        {
          std::lock_guard lock(received->mutex);
          received->calls.push_back(call);
        }
        if (call.command == "drop_it") return true;  // never answers
        if (call.command == "answer_twice") {
          reply.reject("first");
          reply.resolve(nullptr);
          return true;
        }
        if (call.command == "not_mine") return false;
        std::thread([reply] { reply.resolve(nullptr); }).detach();  // answers later, off the main thread
        return true;
      })
      .command_admission([](std::string_view command, const config::CallingPage& page) {
        // The test-only names are admitted from "main"; the four follow the real table.
        if (command == "drop_it" || command == "answer_twice" || command == "not_mine")
          return page.window_label == "main";
        return config::command_admitted(command, page);
      });
  return HeadlessRunner(std::move(builder));
}

struct AdmissionCase {
  const char* window;
  // Empty: the window's own page (web origin for "main", written for the call); a leading
  // "/" or "issuer/" stands for the web origin or the identity provider of the build.
  const char* page;
  const char* command;
  bool admitted;
};

TEST(PageCommands, AdmissionFollowsTheAccessTableOnNativeFacts) {
  auto received = std::make_shared<Received>();
  auto runner = make_runner(received);
  ASSERT_TRUE(runner.started());
  auto& backend = runner.backend();
  const std::string web = AppConfig::resolve().web_app_url;

  const std::vector<AdmissionCase> cases = {
      // The web application in the main window.
      {"main", "", "desktop_report_attention", true},
      {"main", "", "desktop_select_organization", true},
      {"main", "", "accept_incoming_call", false},
      {"main", "", "decline_incoming_call", false},
      // Any path, query or fragment of the web origin.
      {"main", "/messages/1?x=1#y", "desktop_select_organization", true},
      // The development origin is listed; another port or scheme is not.
      {"main", "http://localhost:3000/app", "desktop_report_attention", true},
      {"main", "http://localhost:3001/app", "desktop_report_attention", false},
      {"main", "https://localhost:3000/app", "desktop_report_attention", false},
      // The identity provider's pages may load in the main window but call nothing.
      {"main", "issuer/account/", "desktop_report_attention", false},
      {"main", "https://evil.example/", "desktop_select_organization", false},
      // The written call page.
      {"incoming-call", "", "accept_incoming_call", true},
      {"incoming-call", "", "decline_incoming_call", true},
      {"incoming-call", "", "desktop_report_attention", false},
      {"incoming-call", "", "desktop_select_organization", false},
      // The call window after it navigated away from its written page.
      {"incoming-call", "https://evil.example/", "accept_incoming_call", false},
      // Names differ in case or by a blank, and framework commands: never admitted.
      {"main", "", "Desktop_report_attention", false},
      {"main", "", "desktop_report_attention ", false},
      {"main", "", "plugin:window|close", false},
      {"incoming-call", "", "plugin:deep-link|get_current", false},
  };

  for (const auto& c : cases) {
    // Each case starts from a fresh runner state: reload the windows' pages.
    SCOPED_TRACE(std::string(c.window) + " " + c.page + " " + c.command);
    std::string page = c.page;
    if (!page.empty() && page.front() == '/') page = web + page;
    if (page.starts_with("issuer/")) page = AppConfig::resolve().identity_issuer_url + page.substr(6);
    if (!page.empty()) backend.page_load(c.window, PageLoadPhase::Started, page);
    std::size_t before = 0;
    {
      std::lock_guard lock(received->mutex);
      before = received->calls.size();
    }
    const auto answer = backend.invoke(c.window, c.command, Json::object());
    ASSERT_TRUE(answer.has_value());
    std::lock_guard lock(received->mutex);
    if (c.admitted) {
      EXPECT_TRUE(answer->ok) << answer->error;
      ASSERT_EQ(received->calls.size(), before + 1);
      EXPECT_EQ(received->calls.back().window_label, c.window);
    } else {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->error, kCommandNotAllowed);
      EXPECT_EQ(received->calls.size(), before) << "a refused call reached the handler";
    }
    // Back to the window's own page for the next case.
    if (!page.empty() && std::string(c.window) == "main") backend.page_load("main", PageLoadPhase::Started, web + "/");
    if (!page.empty() && std::string(c.window) == "incoming-call") {
      runner.app().window("incoming-call")->load_html("<button>Answer</button>");
      backend.sync();
    }
  }
}

TEST(PageCommands, HandlerSeesTheWindowAndItsCurrentUrlNotTheMessage) {
  auto received = std::make_shared<Received>();
  auto runner = make_runner(received);
  ASSERT_TRUE(runner.started());
  const std::string page = AppConfig::resolve().web_app_url + "/messages/7";
  runner.backend().page_load("main", PageLoadPhase::Started, page);
  // A message that claims another window and origin changes nothing.
  const auto answer = runner.backend().send_message(
      "main",
      R"({"cmd":"desktop_report_attention","args":{"x":1},"window":"incoming-call","url":"https://evil.example/"})");
  ASSERT_TRUE(answer && answer->ok);
  std::lock_guard lock(received->mutex);
  ASSERT_EQ(received->calls.size(), 1u);
  EXPECT_EQ(received->calls[0].window_label, "main");
  EXPECT_EQ(received->calls[0].page_url, page);
  EXPECT_EQ(received->calls[0].args, (Json{{"x", 1}}));
}

TEST(PageCommands, EveryCallGetsExactlyOneAnswer) {
  auto received = std::make_shared<Received>();
  auto runner = make_runner(received);
  ASSERT_TRUE(runner.started());
  auto& backend = runner.backend();

  auto dropped = backend.invoke("main", "drop_it");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->ok);
  EXPECT_EQ(dropped->error, kCommandDropped);

  auto twice = backend.invoke("main", "answer_twice");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->ok);
  EXPECT_EQ(twice->error, "first");

  auto unknown = backend.invoke("main", "not_mine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, kCommandNotFound);

  for (const char* bad : {"", "[]", "{\"cmd\":5}", "{\"args\":{}}", "{\"cmd\":\"a\",\"cmd\":\"b\"}", "not json"}) {
    auto answer = backend.send_message("main", bad);
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ(answer->error, kCommandBadMessage) << bad;
  }
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls.size(), 3u);
}

}  // namespace
}  // namespace brisel::platform
