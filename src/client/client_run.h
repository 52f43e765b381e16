// Client mode: probe the server, measure one path per session until SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/run_config.h"

namespace qb {

boost::asio::awaitable<void> run_client(const ClientRunConfig& config);

}  // namespace qb
