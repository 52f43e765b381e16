/*
 * Turns a Prometheus file-discovery JSON text into a flat list of target entries. load_target_list
 * reads the file and checks its UTF-8, then parse_target_list walks the groups in order. Each
 * group's fields are checked, then its labels, then its targets. Each target string goes through
 * parse_entry for host and port, is compared with every earlier entry for a repeated host and
 * port, and takes its group's labels and its 1-based positions. The first problem stops the parse,
 * and its message names where it is.
 */
#include "targets/target_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/decimal.h"
#include "common/read_file.h"
#include "common/text_position.h"
#include "common/utf8_text.h"
#include "socket/host_name.h"

namespace qb {
namespace {

using nlohmann::json;

bool is_v6_literal(const std::string& text) {
    in6_addr addr;
    return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// Zero, values above 65535 and text that is not a decimal number all fail with one text, e.g.
// "port '0' is not in 1..65535".
Result<std::uint16_t> parse_port(std::string_view text) {
    auto value = parse_decimal(text, PlusSign::Refused);
    if (!value || *value == 0 || *value > 65535)
        return Failure{fmt::format("port '{}' is not in 1..65535", text)};
    return static_cast<std::uint16_t>(*value);
}

// "host", "host:port", "[v6]:port", "[v6]", or a bare IPv6 literal.
Result<TargetEntry> parse_entry(const std::string& written, std::uint16_t default_port) {
    // The default port stands unless the text names one.
    TargetEntry entry;
    entry.written = written;
    entry.base_port = default_port;
    std::string_view rest = written;
    std::string_view port;
    // The host is whatever lies between '[' and the first ']', and it must be an IPv6 literal:
    // "[::1]" keeps the default port, "[::1]:" is refused.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return Failure{"'[' without ']'"};
        entry.host = std::string(rest.substr(1, close - 1));
        if (!is_v6_literal(entry.host)) return Failure{"only an IPv6 address goes in brackets"};
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return Failure{"expected ':' and a port after ']'"};
            port = rest.substr(1);
            if (port.empty()) return Failure{"port is empty"};
        }
    } else if (std::count(rest.begin(), rest.end(), ':') >= 2) {
        // An IPv6 literal takes no port without brackets.
        entry.host = std::string(rest);
        // "2001:db8::1:9000" is itself a valid IPv6 literal, so it is taken whole as an address
        // with the default port rather than split into host and port.
        if (!is_v6_literal(entry.host)) return Failure{"not an IPv6 address; write [address]:port"};
    } else {
        // At most one colon: the text after it is the port, and the host before it goes to
        // validate_target, so ":80" fails there as an empty label.
        const auto colon = rest.find(':');
        entry.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return Failure{"port is empty"};
        }
        if (auto valid = validate_target(entry.host); !valid)
            return Failure{fmt::format("not an IP address or host name ({})", valid.error().message)};
    }
    // The port is parsed last, so a bad host is reported before a bad port.
    if (!port.empty()) {
        auto parsed = parse_port(port);
        if (!parsed) return parsed.error();
        entry.base_port = *parsed;
    }
    return entry;
}

// The front must be a letter or underscore; then every character, the front included, is tested
// for a letter, underscore or digit.
bool valid_label_name(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Each label goes through the checks in order (shape, reserved prefix, the tool's own names,
// string value), and the first failing label stops the whole parse.
Result<TargetLabels> parse_labels(const json& labels, std::size_t group) {
    if (!labels.is_object()) return Failure{fmt::format("group {}: \"labels\" must be an object of strings", group)};
    TargetLabels out;
    for (const auto& [name, value] : labels.items()) {
        const auto bad = [&](std::string_view reason) {
            return Failure{fmt::format("group {} label {}: {}", group, quoted_text(name), reason)};
        };
        if (!valid_label_name(name)) return bad("not a label name ([a-zA-Z_][a-zA-Z0-9_]*)");
        // rfind from position 0 works as a prefix test.
        if (name.rfind("__", 0) == 0) return bad("names beginning with __ are reserved");
        if (std::find(std::begin(kOwnLabels), std::end(kOwnLabels), name) != std::end(kOwnLabels))
            return bad("the tool sets this label itself");
        if (!value.is_string()) return bad("the value must be a string");
        // The names come from one JSON object, so none repeats within a group.
        out.emplace_back(name, value.get<std::string>());
    }
    return out;  // nlohmann keeps an object's names sorted
}

}  // namespace

Result<std::vector<TargetEntry>> parse_target_list(std::string_view text, std::uint16_t default_port) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // The parser's byte offset is turned into the place given in the message.
        return Failure{"invalid JSON" + position_suffix(text, e.byte)};
    }
    if (!doc.is_array()) return Failure{"expected a JSON array of target groups"};
    std::vector<TargetEntry> entries;
    for (std::size_t g = 0; g < doc.size(); ++g) {
        // Groups and targets are numbered from 1, both in messages and in the entries.
        const std::size_t group = g + 1;
        const json& item = doc[g];
        if (!item.is_object()) return Failure{fmt::format("group {}: expected an object with \"targets\"", group)};
        // Any field besides "targets" and "labels" is refused, e.g. "label" fails as an unknown
        // field.
        for (const auto& [field, value] : item.items()) {
            if (field != "targets" && field != "labels")
                return Failure{fmt::format("group {}: unknown field {}", group, quoted_text(field))};
        }
        const auto targets = item.find("targets");
        if (targets == item.end() || !targets->is_array())
            return Failure{fmt::format("group {}: \"targets\" must be an array of strings", group)};
        // A group without "labels" gives its targets an empty label list.
        TargetLabels labels;
        if (const auto given = item.find("labels"); given != item.end()) {
            auto parsed = parse_labels(*given, group);
            if (!parsed) return parsed.error();
            labels = std::move(parsed).value();
        }
        // An empty "targets" array is accepted and adds no entries.
        for (std::size_t i = 0; i < targets->size(); ++i) {
            const json& target = (*targets)[i];
            if (!target.is_string())
                return Failure{fmt::format("group {} target {}: must be a string", group, i + 1)};
            const std::string written = target.get<std::string>();
            const auto bad = [&](std::string_view reason) {
                return Failure{fmt::format("group {} target {} {}: {}", group, i + 1, quoted_text(written), reason)};
            };
            auto entry = parse_entry(written, default_port);
            if (!entry) return bad(entry.error().message);
            // One server port measured twice would count its echoes twice.
            for (const auto& seen : entries) {
                // Compares the host text without brackets and the resolved port, across all
                // groups: "h" with default port 9000 collides with "h:9000", and "::1" with
                // "[::1]". The same address written differently, or a name and its address, does
                // not collide.
                if (seen.host == entry->host && seen.base_port == entry->base_port)
                    return bad(fmt::format("the same server as group {} target {}", seen.group, seen.index));
            }
            // Every entry gets its own copy of the group's labels.
            entry->labels = labels;
            entry->group = group;
            entry->index = i + 1;
            entries.push_back(std::move(entry).value());
        }
    }
    return entries;
}

Result<std::vector<TargetEntry>> load_target_list(const std::string& path, std::uint16_t default_port) {
    const auto failed = [&](std::string_view reason) {
        return Failure{fmt::format("targets file '{}': {}", path, reason)};
    };
    auto text = read_file(path);
    if (!text) return failed(text.error().message);
    // Invalid UTF-8 is reported as such, before the JSON parse runs.
    if (!valid_utf8(*text)) return failed("not valid UTF-8");
    auto parsed = parse_target_list(*text, default_port);
    if (!parsed) return failed(parsed.error().message);
    // A success is passed through unchanged; only failures get the file prefix.
    return parsed;
}

}  // namespace qb
