#include "shell/login_handoff.hpp"

#include <gtest/gtest.h>

namespace brisel::shell {
namespace {

TEST(LoginHandoff, WhichPagesHandTheSignInOver) {
  using C = LoginPageCheck;
  const std::string w = "https://app.example";
  const std::tuple<std::string, C, std::optional<std::string>> cases[] = {
      {w + "/login", C::HandOff, std::nullopt},
      {w + "/login?next=/messages", C::HandOff, "/messages"},
      {w + "/login?next=/a&next=/b", C::HandOff, "/a"},
      {w + "/login?next=%20%20/messages%20", C::HandOff, "  /messages "},
      {w + "/login?next=+/desktop/authorize", C::HandOff, " /desktop/authorize"},
      {w + "/login?next=/desktop/auth", C::HandOff, "/desktop/auth"},
      // The query is decoded once: reserved escapes in a value stay inside that value.
      {w + "/login?next=%2Fmessages%3Fa%3D1%26b%3D2", C::HandOff, "/messages?a=1&b=2"},
      {w + "/login?next=/a%26desktop_signed_out%3D1", C::HandOff, "/a&desktop_signed_out=1"},
      {w + "/login?next=%252Fx", C::HandOff, "%2Fx"},
      {w + "/login?f[a]=1|2&b={c}^`&next=/x", C::HandOff, "/x"},
      {"HTTPS://APP.example:443/login?next=/x", C::HandOff, "/x"},
      {w + "/a/../login?next=/x", C::HandOff, "/x"},
      {w + "/login?desktop_signed_out=true", C::HandOff, std::nullopt},
      {w + "/login?desktop_signed_out=11", C::HandOff, std::nullopt},
      {w + "/login#frag", C::HandOff, std::nullopt},
      {w + "/login?desktop_signed_out=1", C::StoppedByMarker, std::nullopt},
      {w + "/login?x=1&desktop_signed_out=1", C::StoppedByMarker, std::nullopt},
      {w + "/login?next=/desktop/authorize&desktop_signed_out=1", C::StoppedByMarker, std::nullopt},
      {w + "/login?next=%2Fdesktop%2Fauthorize%3Fstate%3Dx", C::StoppedByMarker, std::nullopt},
      {w + "/login?next=/a&next=/desktop/authorize", C::StoppedByMarker, std::nullopt},
      {w + "/login/", C::NotLoginPage, std::nullopt},
      {w + "/login%2F", C::NotLoginPage, std::nullopt},
      {w + "/%6Cogin", C::NotLoginPage, std::nullopt},
      {w + "/Login", C::NotLoginPage, std::nullopt},
      {w + "/loginx", C::NotLoginPage, std::nullopt},
      {w + "/", C::NotLoginPage, std::nullopt},
      {"about:blank", C::NotLoginPage, std::nullopt},
      {"", C::NotLoginPage, std::nullopt},
  };
  for (const auto& [url, check, next] : cases) {
    const auto page = inspect_login_page(url);
    EXPECT_EQ(page.check, check) << url;
    EXPECT_EQ(page.next, next) << url;
    // The sign-out's own page, and no other, is told apart: it is where the web data goes.
    EXPECT_EQ(page.signed_out, url.find("desktop_signed_out=1") != std::string::npos && check == C::StoppedByMarker)
        << url;
  }
}

}  // namespace
}  // namespace brisel::shell
