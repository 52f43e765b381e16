// Server mode: bind the port range, serve it until SIGINT, report the totals.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/run_config.h"

namespace qb {

boost::asio::awaitable<void> run_server(const ServerRunConfig& config);

}  // namespace qb
