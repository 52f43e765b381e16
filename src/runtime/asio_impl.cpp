// Asio's separate compilation unit: its implementation is built once here
// instead of in every file that includes an Asio header.
#include <boost/asio/impl/src.hpp>
