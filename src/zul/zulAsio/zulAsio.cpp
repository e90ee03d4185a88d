// The one translation unit that holds the Asio and Beast implementations; every
// other file includes their headers only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
