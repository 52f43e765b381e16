/*
 * Parses each listen address text and checks whether it is accepted. For accepted texts it also
 * checks the bound IP, the port, the family, the all-addresses flag, and that the shown text is
 * the input unchanged.
 */
#include "socket/listen_address.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ListenAddress, AcceptedAndRefusedForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* ip = "";  // the address bound
        std::uint16_t port = 0;
        bool v6 = false;
        bool all = false;
    };
    // Port 0, leading zeros, a sign, trailing characters or a value over 65535 are refused. IPv6
    // must be bracketed and carry no zone, and a bracketed IPv4 address or a host name is refused.
    // A bare colon with a port means all addresses, bound as IPv6 ::.
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464, false},
        {"0.0.0.0:1", true, "0.0.0.0", 1, false},
        {"[::1]:65535", true, "::1", 65535, true},
        {"[::]:9464", true, "::", 9464, true},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:09464", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:70000", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:80x", false},
        {"::1:9000", false},  // IPv6 needs brackets
        {"[::1", false},
        {"[::1]", false},
        {"[127.0.0.1]:80", false},
        {"[fe80::1%eth0]:80", false},
        {"localhost:80", false},
        {":9464", true, "::", 9464, true, true},  // all addresses, as exporters spell it: IPv6 taking IPv4 too
        {":1", true, "::", 1, true, true},
        {"[0:0::1]:80", true, "::1", 80, true},  // bound as parsed, shown as given
        {":", false},
        {":0", false},
        {":09464", false},
        {"[]:80", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto got = parse_listen_address(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        // ip_text gives the address as parsed, so [0:0::1] reads back as ::1 while the text field
        // keeps the input.
        EXPECT_EQ(ip_text(got->endpoint), c.ip) << c.text;
        EXPECT_EQ(got->endpoint.port(), c.port) << c.text;
        EXPECT_EQ(got->endpoint.is_v6(), c.v6) << c.text;
        EXPECT_EQ(got->all_addresses, c.all) << c.text;
        EXPECT_EQ(got->text, c.text);  // shown as given
    }
}

}  // namespace
}  // namespace qb
