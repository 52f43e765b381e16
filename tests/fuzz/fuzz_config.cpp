// parse_post_config on arbitrary text.
//
// Checks: it never crashes; the same text always gives the same result; every
// error ends with " at line L column C" naming a place inside the text; and
// the outcome agrees with nlohmann's DOM parser read by the field rules of the
// configuration file (object or positional array, defaults, unsigned 64-bit numbers,
// strings, a string-valued headers map without framing headers, null for no
// secret). The SAX-driven loader and the DOM reading share nothing but the lexer.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "collector/post_config.h"

namespace {

using nlohmann::json;
using qb::PostConfig;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_config: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool same(const PostConfig& a, const PostConfig& b) {
    return a.url == b.url && a.auth_secret == b.auth_secret && a.headers == b.headers &&
           a.timeout_secs == b.timeout_secs && a.max_queue_size == b.max_queue_size &&
           a.initial_sleep_ms == b.initial_sleep_ms && a.max_sleep_ms == b.max_sleep_ms;
}

constexpr const char* kFields[] = {"url",           "auth_secret",      "headers",     "timeout_secs",
                                   "max_queue_size", "initial_sleep_ms", "max_sleep_ms"};

// Content-Length or Transfer-Encoding in any case: refused under headers.
bool framing_header(std::string name) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name == "content-length" || name == "transfer-encoding";
}

// Assigns one field from a DOM value; false when the value has the wrong type
// (or a header sets the message framing).
bool assign(PostConfig& c, int field, const json& v) {
    switch (field) {
        case 0:
            if (!v.is_string()) return false;
            c.url = v.get<std::string>();
            return true;
        case 1:
            if (v.is_null()) {
                c.auth_secret.reset();
                return true;
            }
            if (!v.is_string()) return false;
            c.auth_secret = v.get<std::string>();
            return true;
        case 2:
            if (!v.is_object()) return false;
            c.headers.clear();
            for (const auto& [name, value] : v.items()) {
                if (!value.is_string() || framing_header(name)) return false;
                c.headers[name] = value.get<std::string>();
            }
            return true;
        default: {
            if (!v.is_number_unsigned()) return false;
            const auto n = v.get<std::uint64_t>();
            if (field == 3) c.timeout_secs = n;
            if (field == 4) c.max_queue_size = n;
            if (field == 5) c.initial_sleep_ms = n;
            if (field == 6) c.max_sleep_ms = n;
            return true;
        }
    }
}

// The configuration the DOM describes, or nullopt when it is not one.
std::optional<PostConfig> from_dom(const json& doc) {
    PostConfig c;
    if (doc.is_object()) {
        if (!doc.contains("url")) return std::nullopt;
        for (int f = 0; f < 7; ++f) {
            auto it = doc.find(kFields[f]);
            if (it != doc.end() && !assign(c, f, *it)) return std::nullopt;
        }
        return c;
    }
    if (doc.is_array()) {
        if (doc.empty() || doc.size() > 7) return std::nullopt;
        for (std::size_t i = 0; i < doc.size(); ++i) {
            if (!assign(c, static_cast<int>(i), doc[i])) return std::nullopt;
        }
        return c;
    }
    return std::nullopt;
}

// Whether a key appears twice in one object anywhere in the document (the
// DOM keeps only the last, the loader refuses the file, or stops earlier at
// the first copy's type error: a header value, say).
struct DuplicateFieldFinder : nlohmann::json_sax<json> {
    std::vector<std::set<std::string>> objects;  // keys seen, per open object
    bool duplicate = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return objects.emplace_back(), true; }
    bool end_object() override { return objects.pop_back(), true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool key(string_t& k) override {
        if (!objects.empty() && !objects.back().insert(k).second) duplicate = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// " at line L column C" at the end, with L a line of the text and C at most
// one past that line's last byte.
void check_position(std::string_view text, const std::string& error) {
    static const std::regex suffix(" at line ([0-9]+) column ([0-9]+)$");
    std::smatch m;
    if (!std::regex_search(error, m, suffix)) fail("error without position", error);
    const unsigned long line = std::stoul(m[1].str());
    const unsigned long column = std::stoul(m[2].str());
    if (line == 0) fail("line 0", error);
    // Find the line's length.
    std::size_t start = 0;
    for (unsigned long l = 1; l < line; ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) fail("line past the end of the text", error);
        start = nl + 1;
    }
    const auto nl = text.find('\n', start);
    const std::size_t length = (nl == std::string_view::npos ? text.size() : nl) - start;
    if (column > length + 1) fail("column past the end of its line", error);
    // Nothing but the reason before the suffix, and some reason at all.
    if (m.position(0) == 0) fail("error without a reason", error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The example a bare --config prints must load with the defaults.
    auto r = qb::parse_post_config(qb::example_config());
    if (!r) fail("the example does not load", r.error().message);
    const PostConfig* c = &*r;
    if (c->timeout_secs != 5 || c->max_queue_size != 86400 || c->initial_sleep_ms != 500 ||
        c->max_sleep_ms != 64000 || c->auth_secret != "pogwumdelbax" || c->headers.size() != 1)
        fail("the example loads other values");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string owned(reinterpret_cast<const char*>(data), size);
    const std::string_view text = owned;

    const auto first = qb::parse_post_config(text);
    const auto second = qb::parse_post_config(text);
    if (first.has_value() != second.has_value()) fail("two parses of one text disagree on success");

    const std::string* err = first ? nullptr : &first.error().message;
    if (err != nullptr) {
        if (*err != second.error().message) fail("two parses give different errors", *err);
        check_position(text, *err);
    } else if (!same(*first, *second)) {
        fail("two parses give different configurations");
    }

    // Differential check against the DOM. nlohmann stops at a NUL byte and
    // skips a leading byte-order mark, both of which the loader refuses.
    const bool dom_comparable =
        text.find('\0') == std::string_view::npos && !(size > 0 && static_cast<unsigned char>(text[0]) == 0xEF);
    json doc = json::parse(owned, nullptr, /*allow_exceptions=*/false);
    if (err == nullptr) {
        if (doc.is_discarded()) fail("loaded a text that is not JSON", text);
        auto want = from_dom(doc);
        if (!want) fail("loaded a document that breaks the field rules", text);
        if (!same(*want, *first)) fail("loaded values differ from the document", text);
        return 0;
    }
    if (!dom_comparable || doc.is_discarded()) return 0;
    auto want = from_dom(doc);
    if (!want) return 0;
    DuplicateFieldFinder dups;
    json::sax_parse(owned, &dups);
    // With a key given twice the loader may stop at the first copy's type
    // error before it sees the second, so any error is right then.
    if (!dups.duplicate) fail("refused a valid configuration", *err);
    return 0;
}
