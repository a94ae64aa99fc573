// The local service on the ports the build's service settings name (the dev and ci presets
// point at loopback): the product's compiled-in web origin is then the service's, so its
// navigation policy keeps the service's pages in the main window. Suites whose tests use it
// hold the "service_ports" lock.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace brisel::test
