// Waiting for SIGINT or SIGTERM. The handler is installed only when the wait
// begins, so an earlier signal still ends the process by its default action;
// once installed it stays for the life of the process and absorbs later ones.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qb {

// Returns nullopt when either signal arrived, or the error text when the
// signals could not be listened for.
boost::asio::awaitable<std::optional<std::string>> wait_for_interrupt();

// Signals received since the wait began (the first included), so the end of
// a run can give up waiting when a second one comes.
unsigned interrupts_received();

}  // namespace qb
