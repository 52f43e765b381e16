/*
 * Builds the header list sent with each post. prepare_headers adds Basic authorization for a
 * secret and keeps only configured headers with a valid name and value. request_headers then lays
 * that set over a default JSON content type. set_header keeps one entry per lower-cased name and
 * replaces a duplicate in place, so the entry keeps its original position.
 */
#include "collector/post_headers.h"

#include <algorithm>

#include "collector/base64.h"
#include "common/utf8_text.h"

namespace qb {
namespace {

// Token characters are letters, digits and the listed punctuation; any other byte, including 0x80
// and above, makes a name invalid.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab and every byte from 0x20 up pass, except DEL, so UTF-8 bytes are accepted while CR
        // and LF, which would split the header line, are not.
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool is_framing_header(std::string_view name) {
    return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding");
}

void set_header(HeaderList& headers, std::string_view name, std::string value) {
    std::string key = ascii_lower(name);
    for (auto& [existing, existing_value] : headers) {
        // The key was lowered above and stored names are always lower case, so this plain
        // comparison matches names case-insensitively.
        if (existing == key) {
            existing_value = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(key), std::move(value));
}

HeaderList prepare_headers(const std::optional<std::string>& auth_secret,
                           const std::map<std::string, std::string>& configured) {
    HeaderList headers;
    if (auth_secret) {
        // Authorization is set before the configured entries, so a configured "Authorization"
        // replaces its value but keeps the first position.
        set_header(headers, "authorization", "Basic " + base64_encode("quillbarrow:" + *auth_secret));
    }
    for (const auto& [name, value] : configured) {
        if (is_valid_header_name(name) && is_valid_header_value(value)) set_header(headers, name, value);
    }
    return headers;
}

HeaderList request_headers(const HeaderList& prepared) {
    HeaderList headers{{"content-type", "application/json"}};
    // A prepared "content-type" replaces the JSON default in place, e.g.
    // {"content-type","text/plain"} leaves a single entry holding text/plain.
    for (const auto& [name, value] : prepared) set_header(headers, name, value);
    return headers;
}

}  // namespace qb
