// The one translation unit that compiles Asio's TLS implementation (Asio is
// built separately, see asiolib).
#include <boost/asio/ssl/impl/src.hpp>
