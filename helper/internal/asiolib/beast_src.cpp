// The one translation unit that compiles Beast's implementation; every other
// file includes Beast's headers only (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
