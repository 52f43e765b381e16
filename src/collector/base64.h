// Standard Base64 (RFC 4648 alphabet, "=" padding), used for Basic authorisation.
#pragma once

#include <string>
#include <string_view>

namespace qb {

std::string base64_encode(std::string_view bytes);

}  // namespace qb
