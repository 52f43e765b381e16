#include "collector/post_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/curl_library.h"
#include "collector/http_reason.h"
#include "collector/post_headers.h"
#include "collector/redaction.h"
#include "collector/retry_policy.h"
#include "common/utf8_text.h"

namespace qb {
namespace {

// The largest part of a rejection body that is kept: it ends up in one
// standard-error line, and memory must stay bounded whatever the collector sends.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// libcurl refuses CURLOPT_TIMEOUT above INT_MAX / 1000 seconds (about 24 days).
constexpr std::uint64_t kMaxTimeoutSecs = INT_MAX / 1000;

// With timeout_secs 0 there is no overall limit, but a collector that sends
// nothing at all for this long is given up on, so the actor cannot hang forever.
constexpr long kStallSecs = 60;

// What was seen of the response to the current attempt. With redirects there
// are several heads; only the latest one counts.
struct Response {
    unsigned status = 0;
    bool head_complete = false;
    std::optional<std::string> retry_after;  // the first one of the latest head
    std::string body;                        // kept for 400-499 only
};

// Optional whitespace around a header value; curl's messages may also end
// with a line end.
std::string_view trim_ows(std::string_view s) { return trim_right(trim_left(s, " \t"), " \t\r\n"); }

const CurlLibrary& api() { return curl_library(); }

bool is_client_error(unsigned status) {
    return status >= 400 && status <= 499;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        response = Response{};
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            unsigned status = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
                if (status > 999) break;
            }
            response.status = status;
        }
    } else if (line.empty()) {
        if (response.status != 0) response.head_complete = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        if (!response.retry_after && ascii_iequals(line.substr(0, colon), "retry-after")) {
            response.retry_after = std::string(trim_ows(line.substr(colon + 1)));
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    const std::size_t length = size * count;
    if (is_client_error(response.status) && response.body.size() < kMaxBodyBytes) {
        response.body.append(data, std::min(length, kMaxBodyBytes - response.body.size()));
    }
    return length;
}

// One line per header for CURLOPT_HTTPHEADER. "name;" is curl's way to send a
// header with an empty value ("name:" would remove it).
std::vector<std::string> header_lines(const HeaderList& headers) {
    std::vector<std::string> lines;
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
        has_expect = has_expect || name == "expect";
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would otherwise wait up to a second for "100 Continue" on larger bodies.
    if (!has_expect) lines.emplace_back("Expect:");
    return lines;
}

// Empty when the URL is absolute; otherwise why it cannot be used.
std::string url_problem(const std::string& url) {
    CURLU* parsed = api().url();
    if (!parsed) return "out of memory";
    const CURLUcode code = api().url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    api().url_cleanup(parsed);
    return code == CURLUE_OK ? std::string() : std::string(api().url_strerror(code));
}

}  // namespace

void init_http_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL frees its global state from an exit handler; the detached
        // actor may still be inside a TLS exchange when the process exits, so
        // that handler is switched off before anything initialises OpenSSL.
        // Looked up at run time: libcurl already loaded libcrypto.
        using InitCrypto = int (*)(std::uint64_t, const void*);
        constexpr std::uint64_t kOpensslInitNoAtexit = 0x00080000;
        if (void* symbol = dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto")) {
            reinterpret_cast<InitCrypto>(symbol)(kOpensslInitNoAtexit, nullptr);
        }
        if (api().loaded()) api().global_init(CURL_GLOBAL_DEFAULT);
    });
}

struct PostClient::Impl {
    std::string url;
    std::uint64_t timeout_secs;
    curl_slist* header_list = nullptr;
    CURL* curl = nullptr;
    Response response;
    char error[CURL_ERROR_SIZE] = {};

    explicit Impl(const PostConfig& config) : url(config.url), timeout_secs(config.timeout_secs) {
        if (!api().loaded()) return;
        for (const std::string& line :
             header_lines(request_headers(prepare_headers(config.auth_secret, config.headers)))) {
            if (curl_slist* grown = api().slist_append(header_list, line.c_str())) header_list = grown;
        }
    }

    ~Impl() {
        if (!api().loaded()) return;
        if (curl) api().easy_cleanup(curl);
        api().slist_free_all(header_list);
    }

    // The handle is created once and kept, so its connection cache carries the
    // collector connection from one attempt to the next.
    bool ensure_handle() {
        if (curl) return true;
        curl = api().easy_init();
        if (!curl) return false;
        api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        api().easy_setopt(curl, CURLOPT_URL, url.c_str());
        api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        api().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        api().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Certificates are checked against the system's trusted roots.
        api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (timeout_secs == 0) {
            api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSecs);
        } else {
            api().easy_setopt(curl, CURLOPT_TIMEOUT,
                             static_cast<long>(std::min(timeout_secs, kMaxTimeoutSecs)));
        }
        api().easy_setopt(curl, CURLOPT_POST, 1L);
        api().easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
        api().easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        api().easy_setopt(curl, CURLOPT_HEADERDATA, &response);
        api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        api().easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        return true;
    }

    std::string error_text(CURLcode code) const {
        std::string_view text(error);
        text = trim_ows(text);
        return std::string(text.empty() ? std::string_view(api().easy_strerror(code)) : text);
    }

    std::string effective_url() const {
        char* effective = nullptr;
        api().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        return strip_url_userinfo(effective ? std::string_view(effective) : std::string_view(url));
    }
};

PostClient::PostClient(const PostConfig& config) : impl_(std::make_unique<Impl>(config)) {}

PostClient::~PostClient() = default;

PostOutcome PostClient::post_once(std::string_view body) {
    Impl& s = *impl_;
    if (!api().loaded()) return {PostOutcomeKind::Retryable, 0, "request failed: " + api().error};
    if (!s.ensure_handle()) {
        return {PostOutcomeKind::Retryable, 0, "request failed: could not create an HTTP client handle"};
    }
    // curl would guess "http" for a URL without a scheme and go looking up
    // whatever name it contains; only absolute http and https URLs are posted to.
    if (const std::string problem = url_problem(s.url); !problem.empty()) {
        return {PostOutcomeKind::Retryable, 0, "request failed: invalid URL: " + problem};
    }
    s.response = Response{};
    s.error[0] = '\0';
    api().easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api().easy_setopt(s.curl, CURLOPT_POSTFIELDS, body.data());
    const CURLcode code = api().easy_perform(s.curl);
    // The body pointer must not outlive this call.
    api().easy_setopt(s.curl, CURLOPT_POSTFIELDS, nullptr);

    unsigned status = s.response.status;
    bool body_read = true;
    if (code == CURLE_OK) {
        long final_status = 0;
        api().easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &final_status);
        status = static_cast<unsigned>(final_status);
    } else {
        // A failure after a complete final head (reading the body, say) is
        // judged by that head, as if the body had been read as nothing; before
        // it, the request itself failed.
        const bool final_head =
            s.response.head_complete && status >= 200 && !(status >= 300 && status <= 399);
        if (!final_head) return {PostOutcomeKind::Retryable, 0, "request failed: " + s.error_text(code)};
        body_read = false;
    }

    if (status == 503 && s.response.retry_after) {
        if (const auto secs = parse_retry_after(*s.response.retry_after)) {
            return {PostOutcomeKind::Overloaded, *secs, {}};
        }
    }
    if (is_client_error(status)) {
        const std::string text = body_read ? utf8_lossy(s.response.body) : std::string();
        return {PostOutcomeKind::Rejected, 0,
                "HTTP " + status_text(status) + " (client error): " + std::string(trim_unicode_space(text))};
    }
    if (status >= 500 && status <= 599) {
        return {PostOutcomeKind::Retryable, 0,
                "HTTP error: HTTP status server error (" + status_text(status) + ") for url (" +
                    s.effective_url() + ")"};
    }
    return {PostOutcomeKind::Delivered, 0, {}};
}

}  // namespace qb
