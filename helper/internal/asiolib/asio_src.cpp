// The one translation unit that compiles Asio's implementation; every other
// file includes Asio's headers only (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
