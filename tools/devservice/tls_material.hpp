// A throw-away certificate authority and a server certificate for loopback, made in memory
// at start, so the TLS paths are tested against real verification without any fixed key.
#pragma once

#include <filesystem>
#include <string>

namespace brisel::devservice {

struct TlsMaterial {
  std::string ca_pem;           // trust anchor for the client's test CA option
  std::string certificate_pem;  // server certificate for the names given
  std::string private_key_pem;  // server key
};

inline constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

// `names` is the server certificate's subjectAltName in OpenSSL's notation. Throws
// std::runtime_error when OpenSSL fails (a set-up fault of the test machine).
[[nodiscard]] TlsMaterial make_tls_material(const std::string& names = kLoopbackNames);

// The material a build made at configure time: ca.pem, server.pem and server.key in `dir`.
// Throws std::runtime_error naming the file that cannot be read.
[[nodiscard]] TlsMaterial read_tls_material(const std::filesystem::path& dir);

}  // namespace brisel::devservice
