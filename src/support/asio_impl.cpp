// The one translation unit that compiles Boost.Asio's and Boost.URL's separately-compiled parts.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
