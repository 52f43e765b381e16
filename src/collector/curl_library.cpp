/*
 * Resolves libcurl at run time with dlopen and dlsym into one CurlLibrary, which curl_library
 * builds on its first call and keeps for the rest of the process. A missing library or symbol is
 * recorded as error text rather than thrown, so callers must check loaded() before calling any of
 * the pointers.
 */
#include "collector/curl_library.h"

#include <dlfcn.h>

namespace qb {
namespace {

CurlLibrary load() {
    CurlLibrary lib;
    // Global, so that libcrypto (loaded with it) is visible to dlsym(RTLD_DEFAULT).
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        lib.error = why ? why : "libcurl.so.4 could not be loaded";
        return lib;
    }
    // Only the first missing symbol is named in the error, but every later symbol is still looked
    // up, so some pointers may be set while loaded() is false.
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        if (fn == nullptr && lib.error.empty()) lib.error = std::string("libcurl lacks ") + name;
    };
    bind(lib.global_init, "curl_global_init");
    bind(lib.easy_init, "curl_easy_init");
    bind(lib.easy_cleanup, "curl_easy_cleanup");
    bind(lib.easy_setopt, "curl_easy_setopt");
    bind(lib.easy_perform, "curl_easy_perform");
    bind(lib.easy_getinfo, "curl_easy_getinfo");
    bind(lib.easy_strerror, "curl_easy_strerror");
    bind(lib.slist_append, "curl_slist_append");
    bind(lib.slist_free_all, "curl_slist_free_all");
    bind(lib.url, "curl_url");
    bind(lib.url_cleanup, "curl_url_cleanup");
    bind(lib.url_set, "curl_url_set");
    bind(lib.url_strerror, "curl_url_strerror");
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    // A function-local static is initialised exactly once, even when several threads make the
    // first call at the same time.
    static const CurlLibrary lib = load();
    return lib;
}

}  // namespace qb
