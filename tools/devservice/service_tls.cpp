// The local service's sessions on TLS (service_impl.hpp says why a file of their own).
#include "devservice/service_session.hpp"

namespace brisel::devservice {

template asio::awaitable<void> Service::Impl::serve<TlsStream>(TlsStream stream, Origin origin, beast::flat_buffer buffer);

}  // namespace brisel::devservice
