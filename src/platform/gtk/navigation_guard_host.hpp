// The application's half of the top-level navigation guard: listens for the questions of
// the guard module in WebKit's web processes and answers each with the judgement of the
// window whose page asks (see navigation_guard_protocol.hpp). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace brisel::platform::gtk {

class NavigationGuardHost {
 public:
  // True lets the page's top frame load the URL.
  using Judge = std::function<bool(std::uint64_t page_id, std::string_view url)>;

  // Listens on a fresh abstract socket of a random name; none when that fails.
  [[nodiscard]] static std::unique_ptr<NavigationGuardHost> start(Judge judge);

  NavigationGuardHost(const NavigationGuardHost&) = delete;
  NavigationGuardHost& operator=(const NavigationGuardHost&) = delete;
  ~NavigationGuardHost();

  // The socket's abstract name (without its leading NUL), for the guard module.
  [[nodiscard]] const std::string& address() const noexcept { return address_; }

 private:
  struct Client {
    int fd = -1;
    unsigned source = 0;
    std::string buffer;
  };

  struct Callbacks;  // the main loop's entry points
  friend struct Callbacks;

  NavigationGuardHost(int listener, std::string address, Judge judge);
  void accept_clients();
  // False when the client is to be dropped.
  bool read_client(Client& client);
  void answer(Client& client, std::string_view question);
  void drop(int fd);

  int listener_ = -1;
  unsigned listener_source_ = 0;
  std::string address_;
  Judge judge_;
  std::map<int, Client> clients_;
};

}  // namespace brisel::platform::gtk
