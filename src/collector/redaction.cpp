/*
 * Finds and removes the user information of a URL and masks known secrets in text. authority_span
 * locates the authority after an optional scheme, and userinfo_end finds the '@' that ends the
 * user information inside it. url_userinfo and strip_url_userinfo both build on these positions.
 * Redactor collects non-empty secrets, sorted longest first, and apply replaces each occurrence
 * with three asterisks.
 */
#include "collector/redaction.h"

#include <algorithm>

namespace qb {
namespace {

// [begin, end) of the authority ("user:pass@host:port").
std::pair<std::size_t, std::size_t> authority_span(std::string_view url) {
    const std::size_t first_delim = url.find_first_of("/?#");
    std::size_t begin = 0;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && scheme_end < first_delim) begin = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    return {begin, end};
}

// Position of the "@" that ends the user information, or npos.
std::size_t userinfo_end(std::string_view url) {
    const auto [begin, end] = authority_span(url);
    // The last '@' in the authority ends the user information, so "a@b:c@host" gives the user
    // information "a@b:c".
    const std::size_t at = url.substr(begin, end - begin).rfind('@');
    return at == std::string_view::npos ? at : begin + at;
}

}  // namespace

std::string_view url_userinfo(std::string_view url) {
    const std::size_t at = userinfo_end(url);
    if (at == std::string_view::npos) return {};
    const std::size_t begin = authority_span(url).first;
    return url.substr(begin, at - begin);
}

std::string strip_url_userinfo(std::string_view url) {
    const std::size_t at = userinfo_end(url);
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_span(url).first));
    out.append(url.substr(at + 1));
    return out;
}

Redactor::Redactor(std::string_view url, const std::string* auth_secret) {
    if (auth_secret) add(*auth_secret);
    const std::string_view userinfo = url_userinfo(url);
    add(userinfo);
    const std::size_t colon = userinfo.find(':');
    // The password is also added alone, so it is masked even where it appears without the user
    // name.
    if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
}

void Redactor::add(std::string_view secret) {
    if (secret.empty()) return;
    secrets_.emplace_back(secret);
    // Longest first, so a secret containing another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string text) const {
    static constexpr std::string_view kMask = "***";
    for (const std::string& secret : secrets_) {
        // The search resumes just past the inserted mask, so a secret that also occurs in the
        // mask, such as "*", cannot match again without end.
        for (std::size_t pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + kMask.size())) {
            text.replace(pos, secret.size(), kMask);
        }
    }
    return text;
}

}  // namespace qb
