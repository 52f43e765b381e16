// The start-up sequence: parse, check, install logging, report the dispatch
// mode, load the collector configuration, check again, run the chosen mode.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qb {

// Returns the process exit status; fatal errors end the process inside.
boost::asio::awaitable<int> startup(std::vector<std::string> args);

}  // namespace qb
