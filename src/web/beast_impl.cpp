// Beast's and Asio SSL's compiled parts, built once for the whole task
// (BOOST_BEAST_SEPARATE_COMPILATION, BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
