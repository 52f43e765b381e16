// Loading the collector configuration: nlohmann's SAX parser drives a small
// state machine that fills PostConfig directly, so duplicate keys, missing
// fields and type errors are caught where they occur and reported with the
// line, column and wording that users of the tool are used to.
#include "collector/post_config.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector/post_headers.h"
#include "common/read_file.h"
#include "common/text_position.h"
#include "common/utf8_text.h"

namespace qb {

namespace {

constexpr std::string_view kExample =
    "{\n"
    "  \"url\": \"http://127.0.0.1:3000/api/v1/collect\",\n"
    "  \"auth_secret\": \"pogwumdelbax\",\n"
    "  \"headers\": {\n"
    "    \"X-Quillbarrow-Source\": \"quillbarrow\"\n"
    "  },\n"
    "  \"timeout_secs\": 5,\n"
    "  \"max_queue_size\": 86400,\n"
    "  \"initial_sleep_ms\": 500,\n"
    "  \"max_sleep_ms\": 64000\n"
    "}";

// ---------------------------------------------------------------------------
// Positions

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How far the lexer has read. It reads one byte past a number (and puts it
// back internally), which the handler corrects for with `hit_end`.
struct ReadState {
    const char* begin = nullptr;
    std::size_t consumed = 0;
    bool hit_end = false;
};

// An input iterator over the text that records in ReadState how many bytes
// the lexer has taken.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CountingIterator(const char* p, ReadState* state) : p_(p), state_(state) {}

    // nlohmann treats a NUL byte as the end of input, which would accept
    // "{...}\0junk". Any other control byte is rejected in the same places
    // (as a stray character, or raw inside a string), so hand it one.
    char operator*() const { return *p_ == '\0' ? '\x01' : *p_; }

    CountingIterator& operator++() {
        ++p_;
        state_->consumed = static_cast<std::size_t>(p_ - state_->begin);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }

    // The adapter compares only its current position with the end, so
    // equality means the lexer asked for a byte past the text.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        if (a.p_ != b.p_) return false;
        a.state_->hit_end = true;
        return true;
    }

private:
    const char* p_;
    ReadState* state_;
};

// ---------------------------------------------------------------------------
// Texts of unexpected values, as the error messages name them

// The shortest form that reads back as the same double, always with a
// fraction or an exponent: "1.0", "1e300", "1e-7".
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    const auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    std::string exponent = s.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return s.substr(0, e) + (negative ? "e-" : "e") + exponent;
}

struct Scalar {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String };
    Kind kind;
    std::size_t end;  // offset just past the token
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string* s = nullptr;

    std::string describe() const {
        switch (kind) {
            case Kind::Null: return "null";
            case Kind::Bool: return fmt::format("boolean `{}`", b);
            case Kind::Unsigned: return fmt::format("integer `{}`", u);
            case Kind::Signed: return fmt::format("integer `{}`", i);
            case Kind::Float: return fmt::format("floating point `{}`", float_text(f));
            case Kind::String: return "string " + quoted_text(*s);
        }
        return {};
    }
};

// ---------------------------------------------------------------------------
// The SAX handler

enum Field : int { kUrl, kAuthSecret, kHeaders, kTimeoutSecs, kMaxQueueSize, kInitialSleepMs, kMaxSleepMs, kFieldCount };

constexpr std::string_view kFieldNames[kFieldCount] = {"url",          "auth_secret",    "headers",         "timeout_secs",
                                                       "max_queue_size", "initial_sleep_ms", "max_sleep_ms"};

int field_index(std::string_view name) {
    for (int f = 0; f < kFieldCount; ++f) {
        if (kFieldNames[f] == name) return f;
    }
    return -1;
}

std::string_view expected_for(int field) {
    switch (field) {
        case kUrl:
        case kAuthSecret: return "a string";
        case kHeaders: return "a map";
        default: return "u64";
    }
}

class ConfigHandler {
public:
    ConfigHandler(std::string_view text, const ReadState& read) : text_(text), read_(read) {}

    PostConfig& config() { return config_; }
    const std::string& error() const { return error_; }

    // nlohmann's SAX interface.
    bool null() { return value({Scalar::Kind::Null, read_.consumed}); }
    bool boolean(bool v) {
        Scalar s{Scalar::Kind::Bool, read_.consumed};
        s.b = v;
        return value(s);
    }
    bool number_unsigned(std::uint64_t v) {
        if (leading_zero()) return fail("invalid number", read_.consumed);
        Scalar s{Scalar::Kind::Unsigned, number_end()};
        s.u = v;
        return value(s);
    }
    bool number_integer(std::int64_t v) {
        // nlohmann delivers only negative numbers here, and "-0" as 0:
        // that one is the float -0.0, not an integer.
        if (leading_zero()) return fail("invalid number", read_.consumed);
        if (v == 0) return number_float(-0.0, {});
        Scalar s{Scalar::Kind::Signed, number_end()};
        s.i = v;
        return value(s);
    }
    bool number_float(double v, const std::string& /*raw*/) {
        if (leading_zero()) return fail("invalid number", read_.consumed);
        Scalar s{Scalar::Kind::Float, number_end()};
        s.f = v;
        return value(s);
    }
    bool string(std::string& v) {
        Scalar s{Scalar::Kind::String, read_.consumed};
        s.s = &v;
        return value(s);
    }
    bool binary(nlohmann::json::binary_t& /*unused*/) { return true; }  // never produced by JSON text

    bool start_object(std::size_t /*unknown*/) { return open(true); }
    bool start_array(std::size_t /*unknown*/) { return open(false); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }

    bool key(std::string& name) {
        if (skipping_) return true;
        if (place_ == Place::Headers) {
            if (is_framing_header(name))
                return fail(fmt::format("header `{}` is not allowed (message framing is set by quillbarrow)", name),
                            read_.consumed);
            header_name_ = std::move(name);
            return true;
        }
        const int f = field_index(name);
        if (f < 0) {
            // Not ours: skip the value that follows, whatever its shape.
            skipping_ = true;
            skip_depth_ = 0;
            return true;
        }
        if (seen_ & (1u << f)) return fail(fmt::format("duplicate field `{}`", kFieldNames[f]), read_.consumed);
        seen_ |= 1u << f;
        pending_ = f;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        if (place_ == Place::Done) return fail("trailing characters", skip_space(value_end_) + 1);
        const std::string_view what = ex.what();
        const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
        const bool at_end = position > text_.size();  // the lexer ran into the end of the text

        if (ex.id == 406) return fail("number out of range", position);
        if (has("invalid number")) return fail("invalid number", position);
        if (has("invalid string")) {
            if (at_end) return fail("EOF while parsing a string", position);
            if (has("control character"))
                return fail("control character (\\u0000-\\u001F) found while parsing a string", position);
            if (has("surrogate U+D800")) return fail("lone leading surrogate in hex escape", position);
            if (has("surrogate U+DC00")) return fail("invalid unicode code point", position);
            if (has("UTF-8")) return fail("invalid UTF-8 in string", position);
            return fail("invalid escape", position);
        }
        if (at_end) {
            if (has("while parsing object")) return fail("EOF while parsing an object", position);
            if (has("while parsing array")) return fail("EOF while parsing a list", position);
            return fail("EOF while parsing a value", position);
        }

        // A misplaced token is reported at its first byte; a byte the lexer
        // rejected, at that byte.
        const bool lexer_error = has("; last read: '");
        const std::size_t at = lexer_error ? position : token_start(position, last_token) + 1;
        if (has("while parsing object key -"))
            return fail(trailing_comma(position, '}') ? "trailing comma" : "key must be a string", at);
        if (has("while parsing object separator -")) return fail("expected `:`", at);
        if (has("while parsing object -")) return fail("expected `,` or `}`", at);
        if (has("while parsing array -")) return fail("expected `,` or `]`", at);
        return fail(trailing_comma(position, ']') ? "trailing comma" : "expected value", at);
    }

private:
    enum class Place : std::uint8_t { Start, Object, Array, Headers, Done };

    // Offset just past the number just read: the lexer has also taken the
    // byte after it, unless the text ended there.
    std::size_t number_end() const { return read_.hit_end ? read_.consumed : read_.consumed - 1; }

    // nlohmann ends a number at a digit after a leading zero ("01") and
    // starts a new token there; JSON has no such numbers.
    bool leading_zero() const {
        if (read_.hit_end) return false;
        const char next = text_[read_.consumed - 1];
        return next >= '0' && next <= '9';
    }

    std::size_t skip_space(std::size_t i) const {
        while (i < text_.size() && is_json_space(text_[i])) ++i;
        return i;
    }

    // First byte of the token that ends just before `position`. The lexer
    // restarts its token text for strings and numbers, so their length is
    // known; literals are recognised; anything else is one byte.
    std::size_t token_start(std::size_t position, const std::string& token) const {
        const std::string_view before = text_.substr(0, position);
        const char last = before.empty() ? '\0' : before.back();
        const bool string_or_number = last == '"' || (last >= '0' && last <= '9');
        if (string_or_number && !token.empty() && token.size() <= position) return position - token.size();
        for (std::string_view literal : {"true", "false", "null"}) {
            if (before.ends_with(literal)) return position - literal.size();
        }
        return position == 0 ? 0 : position - 1;
    }

    // Whether the byte before `position` is `closer` and directly follows a comma.
    bool trailing_comma(std::size_t position, char closer) const {
        if (position == 0 || position > text_.size() || text_[position - 1] != closer) return false;
        std::size_t i = position - 1;
        while (i > 0 && is_json_space(text_[i - 1])) --i;
        return i > 0 && text_[i - 1] == ',';
    }

    bool fail(std::string_view reason, std::size_t offset) {
        error_ = fmt::format("{}{}", reason, position_suffix(text_, offset));
        return false;
    }

    bool fail_type(std::string_view unexpected, std::string_view expected, std::size_t offset) {
        return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected), offset);
    }

    // The field that the value now starting fills, or -1 after reporting an
    // array with more elements than fields.
    int next_field() {
        if (place_ == Place::Object) return pending_;
        if (elements_ == kFieldCount) {
            // Report at the first byte of the surplus element.
            std::size_t i = skip_space(element_end_);
            if (i < text_.size() && text_[i] == ',') i = skip_space(i + 1);
            fail("trailing characters", i + 1);
            return -1;
        }
        return static_cast<int>(elements_++);
    }

    bool value(const Scalar& v) {
        if (skipping_) {
            if (skip_depth_ == 0) skipping_ = false;
            return true;
        }
        switch (place_) {
            case Place::Start: return fail_type(v.describe(), "struct PostConfig", v.end);
            case Place::Headers:
                if (v.kind != Scalar::Kind::String) return fail_type(v.describe(), "a string", v.end);
                // A repeated header name keeps the later value.
                config_.headers.insert_or_assign(std::move(header_name_), std::move(*v.s));
                return true;
            case Place::Object:
            case Place::Array: {
                const int field = next_field();
                if (field < 0 || !assign(field, v)) return false;
                element_end_ = v.end;
                return true;
            }
            case Place::Done: break;
        }
        return false;
    }

    bool assign(int field, const Scalar& v) {
        switch (field) {
            case kUrl:
                if (v.kind != Scalar::Kind::String) return fail_type(v.describe(), "a string", v.end);
                config_.url = std::move(*v.s);
                return true;
            case kAuthSecret:
                if (v.kind == Scalar::Kind::Null) {
                    config_.auth_secret.reset();
                    return true;
                }
                if (v.kind != Scalar::Kind::String) return fail_type(v.describe(), "a string", v.end);
                config_.auth_secret = std::move(*v.s);
                return true;
            case kHeaders: return fail_type(v.describe(), "a map", v.end);
            default: break;
        }
        if (v.kind == Scalar::Kind::Signed)
            return fail(fmt::format("invalid value: {}, expected u64", v.describe()), v.end);
        if (v.kind != Scalar::Kind::Unsigned) return fail_type(v.describe(), "u64", v.end);
        *numeric(field) = v.u;
        return true;
    }

    std::uint64_t* numeric(int field) {
        switch (field) {
            case kTimeoutSecs: return &config_.timeout_secs;
            case kMaxQueueSize: return &config_.max_queue_size;
            case kInitialSleepMs: return &config_.initial_sleep_ms;
            default: return &config_.max_sleep_ms;
        }
    }

    bool open(bool object) {
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        // A container where a scalar belongs is reported before its bracket.
        const std::size_t before = read_.consumed - 1;
        const std::string_view shape = object ? "map" : "sequence";
        switch (place_) {
            case Place::Start: place_ = object ? Place::Object : Place::Array; return true;
            case Place::Headers: return fail_type(shape, "a string", before);
            case Place::Object:
            case Place::Array: {
                const int field = next_field();
                if (field < 0) return false;
                if (!object || field != kHeaders) return fail_type(shape, expected_for(field), before);
                headers_parent_ = place_;
                place_ = Place::Headers;
                return true;
            }
            case Place::Done: break;
        }
        return false;
    }

    bool close(bool object) {
        if (skipping_) {
            if (--skip_depth_ == 0) skipping_ = false;
            return true;
        }
        if (place_ == Place::Headers) {
            place_ = headers_parent_;
            element_end_ = read_.consumed;
            return true;
        }
        if (object && !(seen_ & (1u << kUrl))) return fail("missing field `url`", read_.consumed);
        if (!object && elements_ == 0)
            return fail("invalid length 0, expected struct PostConfig with 7 elements", read_.consumed);
        place_ = Place::Done;
        value_end_ = read_.consumed;
        return true;
    }

    std::string_view text_;
    const ReadState& read_;
    PostConfig config_;
    std::string error_;

    Place place_ = Place::Start;
    Place headers_parent_ = Place::Object;
    int pending_ = -1;           // object form: the field named by the last key
    unsigned seen_ = 0;          // object form: bit per field already given
    std::size_t elements_ = 0;   // array form: elements taken so far
    std::size_t element_end_ = 0;  // array form: offset past the last element
    std::string header_name_;
    bool skipping_ = false;      // inside the value of an unknown key
    std::size_t skip_depth_ = 0;
    std::size_t value_end_ = 0;  // offset past the whole document value
};

// ---------------------------------------------------------------------------
// Reading the file


}  // namespace

std::string_view example_config() { return kExample; }

Result<PostConfig> parse_post_config(std::string_view text) {
    // nlohmann would skip a byte-order mark; JSON text does not start with one.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF)
        return Failure{"expected value" + position_suffix(text, 1)};

    ReadState read;
    read.begin = text.data();
    ConfigHandler handler(text, read);
    const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &read),
                                              CountingIterator(text.data() + text.size(), &read), &handler);
    if (!ok || !handler.error().empty()) {
        if (handler.error().empty()) return Failure{"invalid JSON" + position_suffix(text, read.consumed)};
        return Failure{handler.error()};
    }
    return std::move(handler.config());
}

Result<PostConfig> load_post_config(const std::string& path) {
    auto read = read_file(path);
    if (!read) return Failure{fmt::format("failed to read config '{}': {}", path, read.error().message)};
    const std::string& text = *read;
    if (!valid_utf8(text))
        return Failure{fmt::format("failed to read config '{}': stream did not contain valid UTF-8", path)};

    auto parsed = parse_post_config(text);
    if (!parsed) return Failure{fmt::format("failed to parse config '{}': {}", path, parsed.error().message)};
    return parsed;
}

}  // namespace qb
