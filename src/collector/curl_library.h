// libcurl, loaded on first use rather than linked: a run without a collector
// never maps the HTTP and TLS libraries, which would otherwise add several
// MiB of resident pages to a process that runs all day.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qb {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;

    // Why the library could not be loaded; empty when it was.
    std::string error;
    bool loaded() const { return error.empty(); }
};

// Loads libcurl once per process (thread-safe) and returns its functions.
const CurlLibrary& curl_library();

}  // namespace qb
