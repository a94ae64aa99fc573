// Top-level navigations, new-window requests and sub-frames on the GTK backend: the
// navigation hook governs the top frame only, no window ever opens, and the page's own
// iframes load untouched.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "support/child_test.hpp"
#include "gtk_harness.hpp"
#include "loopback_server.hpp"
#include "shell/navigation_hooks.hpp"

namespace brisel::test {
namespace {

using support::json::Json;

int toplevel_count() {
  GList* list = gtk_window_list_toplevels();
  int count = 0;
  for (GList* l = list; l != nullptr; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  g_list_free(list);
  return count;
}

TEST(Navigation, NewWindowsOpenNoWindowAndReachOpen) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer off;
  off.fallback("<!doctype html><p>outside</p>");
  web.page("/links", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(
<a id="blank" target="_blank" href=")" +
                         off.origin() + R"(/blank-target">new window</a>
<a id="same-blank" target="_blank" href="/in-app?x=1">in-app new window</a>
<script>report('ready', location.href);</script>)");
  auto recorder = std::make_shared<Recorder>();
  auto builder =
      with_main_window(recording_builder(recorder, "links"), recorder, web.origin() + "/links", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "links"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    auto main = app.window("main");
    main->evaluate_script("document.getElementById('blank').click();");
    main->evaluate_script("window.open('" + off.origin() + "/opened', '_blank', 'width=300');");
    main->evaluate_script("document.getElementById('same-blank').click();");
    const std::vector<std::string> expected = {off.origin() + "/blank-target", off.origin() + "/opened",
                                               web.origin() + "/in-app?x=1"};
    ASSERT_TRUE(wait_for([&] { return recorder->opens().size() >= expected.size(); }))
        << testing::PrintToString(recorder->opens());
    auto opened = recorder->opens();
    std::sort(opened.begin(), opened.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(opened, sorted);

    // The page stayed where it was, no other window exists and nothing was fetched.
    main->evaluate_script("report('still', location.href);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("still").has_value(); }));
    EXPECT_EQ(recorder->value("still"), Json(web.origin() + "/links"));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    std::promise<int> count;
    app.post_main([&] { count.set_value(toplevel_count()); });
    EXPECT_EQ(count.get_future().get(), 1);
    EXPECT_TRUE(off.requests().empty());
  });
}

// Clicks, submits or runs each action in the page and waits until "open" has received
// one more link; the page must then still be the one it was.
struct TopLevelPage {
  LoopbackServer& web;
  std::shared_ptr<Recorder> recorder;
  platform::AppHandle app;

  bool opens_after(const std::string& action) const {
    const std::size_t before = recorder->opens().size();
    app.window("main")->evaluate_script(action);
    return wait_for([&] { return recorder->opens().size() > before; }, 10s);
  }
  // Asks the page where it is; the answer also shows it still runs its scripts.
  [[nodiscard]] std::optional<Json> location(const std::string& key) const {
    app.window("main")->evaluate_script("report('" + key + "', location.href);");
    if (!wait_for([&] { return recorder->value(key).has_value(); })) return std::nullopt;
    return recorder->value(key);
  }
  [[nodiscard]] std::size_t loads_of(const std::string& url) const {
    const auto loads = recorder->loads();
    return static_cast<std::size_t>(std::count(loads.begin(), loads.end(), "finished " + url));
  }
};

std::string links_page(const std::string& off_origin) {
  return std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(
<a id="off" href=")" +
         off_origin + R"(/clicked?q=c%2B%2B+rock%26roll&f[a]=1|2#frag">off</a>
<a id="nowhere" href="http://brisel-look-alike.invalid/login?next=/x">look-alike</a>
<a id="mail" href="mailto:someone@example.com?subject=Q%26A">mail</a>
<form id="post" method="post" action=")" +
         off_origin + R"(/posted"><input name="secret" value="1"></form>
<script>report('ready', location.href);</script>)";
}

// The off-origin server never hears of a top-level navigation away from the page: the
// link the user clicked reaches "open" as written, a form's POST sends nothing, a host that
// does not resolve is handed on all the same, and the page loads once.
TEST(Navigation, TopLevelNavigationsAreJudgedBeforeTheirRequestLeaves) {
  BRISEL_REQUIRE_TEST_SESSION();
  for (const std::string& address : {std::string("127.0.0.1"), non_loopback_address().value_or("")}) {
    if (address.empty()) continue;  // no other address: fetch metadata is always there
    SCOPED_TRACE(address);
    LoopbackServer web(address);
    LoopbackServer off(address);
    off.fallback("<!doctype html><p>outside</p>");
    web.page("/start", links_page(off.origin()));
    auto recorder = std::make_shared<Recorder>();
    const std::string start = web.origin() + "/start";
    auto builder = with_main_window(recording_builder(recorder, "judged"), recorder, start, web.origin());
    run_gtk_app(std::move(builder), recording_options(recorder, "judged"), [&](const platform::AppHandle& app) {
      ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
      const TopLevelPage page{web, recorder, app};
      ASSERT_TRUE(page.opens_after("document.getElementById('off').click();"));
      ASSERT_TRUE(page.opens_after("document.getElementById('post').submit();"));
      ASSERT_TRUE(page.opens_after("document.getElementById('nowhere').click();"));
      ASSERT_TRUE(page.opens_after("document.getElementById('mail').click();"));
      // The same link again is judged again.
      ASSERT_TRUE(page.opens_after("document.getElementById('off').click();"));
      const std::string clicked = off.origin() + "/clicked?q=c%2B%2B+rock%26roll&f[a]=1|2#frag";
      EXPECT_EQ(recorder->opens(), (std::vector<std::string>{clicked, off.origin() + "/posted",
                                                             "http://brisel-look-alike.invalid/login?next=/x",
                                                             "mailto:someone@example.com?subject=Q%26A", clicked}));
      EXPECT_EQ(page.location("here"), Json(start));
      EXPECT_TRUE(off.requests().empty()) << off.requests().front().target;
      EXPECT_EQ(page.loads_of(start), 1u);
    });
  }
}

// Without the guard module the top frame is judged later: a web link once its response
// arrives (so the other site did see the request), a link the engine cannot load when it
// fails. Both still reach "open" once and the page stays, loaded once.
TEST(Navigation, WithoutTheGuardModuleLinksAreJudgedLaterAndStillHandedOn) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer off;
  off.fallback("<!doctype html><p>outside</p>");
  web.page("/start", links_page(off.origin()));
  auto recorder = std::make_shared<Recorder>();
  const std::string start = web.origin() + "/start";
  auto builder = with_main_window(recording_builder(recorder, "unguarded"), recorder, start, web.origin());
  auto options = recording_options(recorder, "unguarded");
  options.web_extension_dir = temp_dir("unguarded") / "no-modules";
  std::filesystem::create_directories(*options.web_extension_dir);
  run_gtk_app(std::move(builder), std::move(options), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    const TopLevelPage page{web, recorder, app};
    ASSERT_TRUE(page.opens_after("document.getElementById('off').click();"));
    ASSERT_TRUE(page.opens_after("document.getElementById('mail').click();"));
    ASSERT_TRUE(page.opens_after("document.getElementById('nowhere').click();"));
    EXPECT_EQ(recorder->opens(),
              (std::vector<std::string>{off.origin() + "/clicked?q=c%2B%2B+rock%26roll&f[a]=1|2#frag",
                                        "mailto:someone@example.com?subject=Q%26A",
                                        "http://brisel-look-alike.invalid/login?next=/x"}));
    EXPECT_EQ(page.location("here"), Json(start));
    EXPECT_EQ(page.loads_of(start), 1u);
  });
}

// about:, data: and blob: documents in the top frame are put to the hook like any other
// URL and do not replace the page, however often the page asks. (A javascript: URL is no
// navigation in WebKit: it runs in the page that set it, which could run it anyway.)
TEST(Navigation, TopLevelAboutDataAndBlobDocumentsAreJudged) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  web.page("/start", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                         "<script>history.replaceState({kept: 1}, ''); report('ready', 1);</script>");
  auto recorder = std::make_shared<Recorder>();
  const std::string start = web.origin() + "/start";
  auto builder = with_main_window(recording_builder(recorder, "about"), recorder, start, web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "about"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    const TopLevelPage page{web, recorder, app};
    const auto asked = [&](const std::string& url) {
      const auto all = recorder->asked();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), url));
    };
    for (int round = 1; round <= 2; ++round) {
      app.window("main")->evaluate_script("location.href = 'about:blank';");
      ASSERT_TRUE(wait_for([&] { return asked("about:blank") == static_cast<std::size_t>(round); }));
      app.window("main")->evaluate_script("location.href = 'data:text/html,<p>x</p>';");
      ASSERT_TRUE(wait_for([&] { return asked("data:text/html,<p>x</p>") == static_cast<std::size_t>(round); }));
    }
    app.window("main")->evaluate_script(
        "location.href = URL.createObjectURL(new Blob(['<p>b</p>'], {type: 'text/html'}));");
    ASSERT_TRUE(wait_for([&] {
      const auto all = recorder->asked();
      return std::any_of(all.begin(), all.end(), [](const std::string& u) { return u.starts_with("blob:"); });
    }));
    EXPECT_EQ(page.location("here"), Json(start));
    app.window("main")->evaluate_script("report('state', history.state);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("state").has_value(); }));
    EXPECT_EQ(recorder->value("state"), Json({{"kept", 1}}));
    EXPECT_TRUE(recorder->opens().empty());
    EXPECT_EQ(page.loads_of(start), 1u);
  });
}

TEST(Navigation, TheTopLevelHookNeverSeesSubFramesAndCrossOriginFramesLoad) {
  BRISEL_REQUIRE_TEST_SESSION();
  for (const std::string& address : {std::string("127.0.0.1"), non_loopback_address().value_or("")}) {
    if (address.empty()) continue;
    SCOPED_TRACE(address);
    LoopbackServer web(address);
    LoopbackServer video(address);
    web.page("/embed", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(
<iframe id="video" src=")" +
                           video.origin() + R"(/player" width="320" height="180"></iframe>
<iframe id="blank" src="about:blank"></iframe>
<iframe id="data" src="data:text/html,<p>inline</p>"></iframe>
<script>report('ready', 1);</script>)");
    // The embedded player tries a mail link and a sign-in callback link in its own frame,
    // then moves itself on to another page of its origin, as players do. It starts once its
    // first request has been answered: a navigation cancels a request still on its way,
    // which a loaded machine left unsent.
    video.page("/player", R"(<!doctype html><script>
var i = new Image();
i.onload = i.onerror = function () {
  setTimeout(function () { location.href = 'mailto:someone@example.com'; }, 10);
  setTimeout(function () { location.href = 'brisel-work://auth/callback?grant=g&state=s'; }, 200);
  setTimeout(function () { location.href = '/player-next'; }, 400);
};
i.src = '/log?player=1';
</script><p>player</p>)");
    video.page("/player-next", R"(<!doctype html><script>var i = new Image(); i.src = '/log?next=1';</script>)");
    auto recorder = std::make_shared<Recorder>();
    auto builder =
        with_main_window(recording_builder(recorder, "embed"), recorder, web.origin() + "/embed", web.origin());

    run_gtk_app(std::move(builder), recording_options(recorder, "embed"), [&](const platform::AppHandle&) {
      ASSERT_TRUE(wait_for([&] { return !video.targets("/log?next").empty(); }));
      EXPECT_EQ(video.targets("/log?player").size(), 1u);
      EXPECT_TRUE(recorder->opens().empty()) << recorder->opens().front();
      // Only the top-level document was asked about.
      EXPECT_EQ(recorder->asked(), std::vector<std::string>{web.origin() + "/embed"});
    });
  }
}

TEST(Navigation, ARedirectLeavingTheOriginIsJudgedWhereItLands) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer off;
  off.fallback("<!doctype html><p>outside</p>");
  web.redirect("/out", off.origin() + "/landing");
  web.page("/start", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                         "<a id=out href='/out'>out</a><script>report('ready', 1);</script>");
  auto recorder = std::make_shared<Recorder>();
  auto builder =
      with_main_window(recording_builder(recorder, "redirect"), recorder, web.origin() + "/start", web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "redirect"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    app.window("main")->evaluate_script("document.getElementById('out').click();");
    ASSERT_TRUE(wait_for([&] { return !recorder->opens().empty(); }));
    EXPECT_EQ(recorder->opens(), std::vector<std::string>{off.origin() + "/landing"});
    app.window("main")->evaluate_script("report('still', location.pathname);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("still").has_value(); }));
    EXPECT_EQ(recorder->value("still"), Json("/start"));
  });
}

TEST(Navigation, PageLoadsAreReportedWithTheirUrl) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  web.page("/one", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                       "<script>report('one', 1);</script><a id=next href='/two'>two</a>");
  web.page("/two",
           std::string("<!doctype html><meta charset=utf-8>") + kReportScript + "<script>report('two', 1);</script>");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "loads"), recorder, web.origin() + "/one", web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "loads"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("one").has_value(); }));
    app.window("main")->evaluate_script("document.getElementById('next').click();");
    const std::string finished = "finished " + web.origin() + "/two";
    ASSERT_TRUE(wait_for([&] {
      auto loads = recorder->loads();
      return std::find(loads.begin(), loads.end(), finished) != loads.end();
    }));
    const auto loads = recorder->loads();
    const std::vector<std::string> expected = {"started " + web.origin() + "/one", "finished " + web.origin() + "/one",
                                               "started " + web.origin() + "/two", finished};
    EXPECT_EQ(loads, expected);
  });
}

// A listening port nobody accepts on: a request to it is never answered.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 16);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() { ::close(fd); }
};

// A port nothing listens on: a connection to it is refused.
std::uint16_t refusing_port() {
  SilentPort taken;
  const auto port = taken.port;
  ::close(std::exchange(taken.fd, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  return port;
}

// The application loads an address while the shown page is still loading (an image that
// never comes): the engine stops that page, and the "finished" that closes it belongs to it,
// not to the new address, which loaded nothing and here fails.
TEST(Navigation, APageStoppedByTheNextLoadDoesNotFinishAsIt) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  SilentPort silent;
  web.page("/slow", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                        "<script>report('slow', 1);</script><img src='http://127.0.0.1:" +
                        std::to_string(silent.port) + "/never.png'>");
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/app";
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_plain_main_window(recording_builder(recorder, "stopped"), web.origin() + "/slow");
  run_gtk_app(std::move(builder), recording_options(recorder, "stopped"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("slow").has_value(); }));
    const auto before = recorder->loads();
    ASSERT_EQ(before, std::vector<std::string>{"started " + web.origin() + "/slow"}) << "the page is still loading";
    app.window("main")->load_url(refused);
    ASSERT_TRUE(wait_for([&] {
      auto loads = recorder->loads();
      return std::find(loads.begin(), loads.end(), "failed " + refused) != loads.end();
    })) << testing::PrintToString(recorder->loads());
    for (const auto& load : recorder->loads()) {
      EXPECT_NE(load, "started " + refused);
      EXPECT_NE(load, "finished " + refused);
    }
  });
}

// While a load the application started has not answered yet, the page still shown is the
// one that speaks: its commands carry its own address, not the one on its way.
TEST(Navigation, APageCommandCarriesTheAddressOfThePageShownNotOfALoadOnItsWay) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  SilentPort silent;
  web.page("/shown", std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
                         "<script>report('shown', 1);</script>");
  const std::string pending = "http://127.0.0.1:" + std::to_string(silent.port) + "/pending";
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_plain_main_window(recording_builder(recorder, "speaker"), web.origin() + "/shown");
  run_gtk_app(std::move(builder), recording_options(recorder, "speaker"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("shown").has_value(); }));
    auto main = app.window("main");
    main->load_url(pending);
    ASSERT_TRUE(wait_for([&] { return main->url() == pending; }));
    main->evaluate_script("report('speaking', location.href);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("speaking").has_value(); }));
    EXPECT_EQ(recorder->value("speaking"), Json(web.origin() + "/shown"));
    std::string sender;
    for (const auto& r : recorder->all())
      if (r.args.is_object() && r.args.value("key", "") == "speaking") sender = r.url;
    EXPECT_EQ(sender, web.origin() + "/shown");
  });
}

// A web view's data and caches fill its temporary folder; a test process that ran one to its
// end leaves that folder as it found it, or a suite run leaves gigabytes behind.
TEST(Navigation, AFinishedTestLeavesNothingInTheTemporaryFolder) {
  BRISEL_REQUIRE_TEST_SESSION();
  TempDir tmp;
  const std::string name = "Navigation.PageLoadsAreReportedWithTheirUrl";
  ChildTestReport report(name);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_strings.emplace_back(*e);
  env_strings.push_back("TMPDIR=" + tmp.path().string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + name;
  std::string output = report.output_argument();
  char* argv[] = {self.data(), filter.data(), output.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(report.passed(status));
  EXPECT_EQ(tmp.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brisel::test
