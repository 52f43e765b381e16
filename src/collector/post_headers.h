// The header set sent with every post, prepared once when the actor starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP token: one or more of the characters allowed in a field name.
bool is_valid_header_name(std::string_view name);
// Bytes 0x20-0x7E, tab, and 0x80 and above; no control characters.
bool is_valid_header_value(std::string_view value);

// Content-Length or Transfer-Encoding, in any case: the HTTP client frames
// each post itself, and a configured one would make the collector misread
// where the body ends.
bool is_framing_header(std::string_view name);

// Adds the header, replacing (in place) an earlier one of the same name.
// Names are compared case-insensitively; the stored name is lower case.
void set_header(HeaderList& headers, std::string_view name, std::string value);

// Authorization Basic for the secret, then every valid configured header in
// map order (lower-case names); invalid entries are left out silently.
HeaderList prepare_headers(const std::optional<std::string>& auth_secret,
                           const std::map<std::string, std::string>& configured);

// The full header set of one request: content-type application/json, then the
// prepared set applied on top of it.
HeaderList request_headers(const HeaderList& prepared);

}  // namespace qb
