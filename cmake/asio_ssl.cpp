// Asio's compiled SSL part (see asio.cpp), for the targets that speak TLS through Asio.
#include <boost/asio/ssl/impl/src.hpp>
