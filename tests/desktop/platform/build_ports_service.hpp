// The local service on the ports the build's service settings name (the dev and ci presets
// point at loopback): the product's compiled-in web origin is then the service's, so its
// navigation policy keeps the service's pages in the main window. Suites whose tests use it
// hold the "service_ports" lock; another checkout's tests on the same machine may hold the
// ports for a while, so starting waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "devservice/service.hpp"
#include "support/url.hpp"

namespace brisel::test {

inline std::uint16_t port_of(const std::string& url) {
  const auto parsed = support::parse_url(url);
  return parsed ? parsed->effective_port().value_or(0) : 0;
}

inline devservice::Options build_ports_service_options() {
  const AppConfig config = AppConfig::resolve();
  devservice::Options options;
  options.api_port = port_of(config.api_base_url);
  options.web_port = port_of(config.web_app_url);
  return options;
}

// Throws the last bind failure when the ports stay taken past `patience`.
inline std::unique_ptr<devservice::Service> start_on_build_ports(
    devservice::Options options = build_ports_service_options(),
    std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    try {
      return std::make_unique<devservice::Service>(options);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace brisel::test
