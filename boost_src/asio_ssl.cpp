// The compiled part of Asio's TLS layer, built once (boost_src/CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
