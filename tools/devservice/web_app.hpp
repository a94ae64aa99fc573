// The minimal web application on the web origin: sign-in page, the desktop authorisation
// page, a home page with push buttons, and the page's own cookie-session endpoints.
#pragma once

#include <string>

#include "devservice/model.hpp"

namespace brisel::devservice {

class WebApp {
 public:
  WebApp(Model& model, const Options& options);

  // The origin the pages are served from; POSTs that act for the signed-in user must come
  // from it. Set once the listener is bound.
  void set_origin(std::string origin);

  [[nodiscard]] Answer handle(const LoggedRequest& request);

 private:
  [[nodiscard]] std::optional<std::string> session_user(const LoggedRequest& request) const;
  [[nodiscard]] bool same_origin(const LoggedRequest& request) const;

  Answer login_page(const LoggedRequest& request);
  Answer login_submit(const LoggedRequest& request);
  Answer authorize_page(const LoggedRequest& request);
  Answer authorize_approve(const LoggedRequest& request);
  Answer push(const LoggedRequest& request, bool call);
  Answer logout(const LoggedRequest& request);
  Answer home(const LoggedRequest& request);

  Model& model_;
  Options options_;
  std::string origin_;
};

}  // namespace brisel::devservice
