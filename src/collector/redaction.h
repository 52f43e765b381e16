// Keeping credentials out of the actor's standard-error lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The "user:pass" part of a URL's authority, or empty when there is none.
std::string_view url_userinfo(std::string_view url);

// The URL without its user information, for naming it in messages.
std::string strip_url_userinfo(std::string_view url);

// Masks every occurrence of the given secrets (empty ones are ignored).
class Redactor {
public:
    Redactor() = default;
    // The auth secret plus the URL's user information and password.
    Redactor(std::string_view url, const std::string* auth_secret);

    void add(std::string_view secret);
    std::string apply(std::string text) const;

private:
    std::vector<std::string> secrets_;
};

}  // namespace qb
