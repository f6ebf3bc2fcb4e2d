// The compiled part of Asio and Beast, built once (boost_src/CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
