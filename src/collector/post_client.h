// The HTTP side of the post actor: one libcurl handle, reused for every
// attempt so the connection to the collector stays open between records.
#pragma once

#include <memory>
#include <string_view>

#include "collector/post_config.h"
#include "collector/post_outcome.h"

namespace qb {

// Initialises libcurl (and keeps OpenSSL from tearing itself down at exit
// under a detached actor thread). Idempotent and thread-safe.
void init_http_once();

class PostClient {
public:
    explicit PostClient(const PostConfig& config);
    ~PostClient();
    PostClient(const PostClient&) = delete;
    PostClient& operator=(const PostClient&) = delete;

    // POSTs the body once and classifies the answer. Blocks for at most the
    // configured time limit.
    PostOutcome post_once(std::string_view body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qb
