// Asio's compiled part (BOOST_ASIO_SEPARATE_COMPILATION is on for every file). Only the core:
// nothing here uses Asio's SSL support.
#include <boost/asio/impl/src.hpp>
