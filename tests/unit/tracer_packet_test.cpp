/*
 * Tests the 32-byte tracer packet wire format on every conversion path this processor offers:
 * fixed byte patterns, random round trips checked against the scalar encoding, checks on received
 * datagrams, port-range field packing, and the CPU dispatch name. available_paths gathers the
 * paths as pairs of encode and decode function pointers, so each test runs the same cases over
 * every path. The public path is wrapped so that it encodes into a raw array and copies the result
 * into the same Bytes type the detail encoders fill. Every encoder writes into a buffer prefilled
 * with 0xAA, so a byte an encoder leaves unwritten shows up as a mismatch.
 */
#include "protocol/tracer_packet.h"

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/cpu_features.h"

namespace {

using Bytes = std::array<std::uint8_t, qb::kTracerSize>;

// The 0xAA fill makes a byte the encoder skips differ from the expected value, even where that
// value is zero.
Bytes encode_with(void (*fn)(const qb::TracerPacket&, std::uint8_t*), const qb::TracerPacket& p) {
    Bytes b;
    b.fill(0xAA);
    fn(p, b.data());
    return b;
}

Bytes encode_public(const qb::TracerPacket& p) {
    std::uint8_t raw[qb::kTracerSize];
    // Same prefill as encode_with, so the public path is held to the same standard of writing all
    // kTracerSize bytes.
    std::memset(raw, 0xAA, sizeof raw);
    p.encode(raw);
    Bytes b;
    std::memcpy(b.data(), raw, sizeof raw);
    return b;
}

// The conversion paths under test: the public (dispatched) one, the scalar
// one, and the AVX2 one where the processor has it.
struct Path {
    const char* name;
    Bytes (*encode)(const qb::TracerPacket&);
    qb::TracerPacket (*decode)(const std::uint8_t*);
};

std::vector<Path> available_paths() {
    std::vector<Path> paths{
        {"public", encode_public,
         [](const std::uint8_t* in) {
             std::uint8_t raw[qb::kTracerSize];
             std::memcpy(raw, in, sizeof raw);
             return qb::TracerPacket::decode_unchecked(raw);
         }},
        {"scalar", [](const qb::TracerPacket& p) { return encode_with(qb::detail::encode_scalar, p); },
         qb::detail::decode_scalar},
    };
    // The AVX2 entry is appended only when the processor reports the feature, so the list holds
    // two or three paths. Index 1 is always the scalar path, which the random test uses as its
    // reference.
    if (qb::cpu_has_avx2()) {
        paths.push_back({"avx2", [](const qb::TracerPacket& p) { return encode_with(qb::detail::encode_avx2, p); },
                         qb::detail::decode_avx2});
    }
    return paths;
}

TEST(TracerPacket, FixedWireBytesOnEveryPath) {
    struct Case {
        const char* what;
        qb::TracerPacket packet;
        Bytes bytes;
    };
    // Each 64-bit field goes out most significant byte first. 0x0102030405060708 in the first
    // field becomes bytes 01 to 08 in order. In the echo case, 9000 (0x2328) and 9003 (0x232B) sit
    // in the top half of the fourth field, at bytes 24 to 27.
    const Case cases[] = {
        {"first tracer of a session", {1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"echo from range 9000-9003",
         {0, 0, 0, qb::port_range_field(9000, 9003)},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x28, 0x23, 0x2B, 0, 0, 0, 0}},
        {"each field distinct",
         {0x0102030405060708, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
          0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
    };
    for (const auto& path : available_paths()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + c.what);
            EXPECT_EQ(path.encode(c.packet), c.bytes);
            EXPECT_EQ(path.decode(c.bytes.data()), c.packet);
        }
    }
}

TEST(TracerPacket, RandomValuesRoundTripAndPathsAgree) {
    // A fixed seed makes the 2000 random packets the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20240607);
    const auto paths = available_paths();
    for (int i = 0; i < 2000; ++i) {
        const qb::TracerPacket p{rng(), rng(), rng(), rng()};
        const Bytes reference = paths[1].encode(p);  // scalar
        for (const auto& path : paths) {
            SCOPED_TRACE(path.name);
            const Bytes b = path.encode(p);
            // ASSERT stops at the first mismatching path and value instead of reporting up to 2000
            // failures.
            ASSERT_EQ(b, reference);
            ASSERT_EQ(path.decode(b.data()), p);
        }
    }
}

TEST(TracerPacket, ReceivedDatagramChecks) {
    constexpr std::uint64_t kKey = 0x1112131415161718;
    constexpr std::uint64_t kPayload = 0x2122232425262728;
    // The key is the second field and the payload the third. These are the values the cases below
    // vary.
    const qb::TracerPacket tracer{7, kKey, kPayload, 0};
    std::uint8_t buf[qb::kTracerSize];
    tracer.encode(buf);
    // A datagram is received into 32 bytes; `len` is what arrived (more is cut).
    struct Case {
        std::size_t len;
        std::uint64_t key, payload;
        qb::TracerCheck tracer, echo;
    };
    using enum qb::TracerCheck;
    // Taken together, the cases fix the order of checks. A length below 32 gives TooShort whatever
    // the key. A wrong key comes next. The payload counts only for check_echo. Lengths above 32
    // still pass.
    const Case cases[] = {
        {0, kKey, kPayload, TooShort, TooShort},
        {1, kKey, kPayload, TooShort, TooShort},
        {31, kKey, kPayload, TooShort, TooShort},
        {32, kKey, kPayload, Ok, Ok},
        {40, kKey, kPayload, Ok, Ok},
        {32, kKey + 1, kPayload, WrongKey, WrongKey},
        {32, kKey + 1, kPayload + 1, WrongKey, WrongKey},  // the key is looked at first
        {32, kKey, kPayload + 1, Ok, WrongPayload},
        {31, kKey + 1, kPayload + 1, TooShort, TooShort},  // the length before anything else
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " key " << c.key << " payload " << c.payload);
        const auto as_tracer = qb::check_tracer(buf, c.len, c.key);
        const auto as_echo = qb::check_echo(buf, c.len, c.key, c.payload);
        EXPECT_EQ(as_tracer.check, c.tracer);
        EXPECT_EQ(as_echo.check, c.echo);
        // What was decoded comes along, for the log line naming the wrong key.
        if (c.tracer != TooShort) {
            EXPECT_EQ(as_tracer.packet, tracer);
            EXPECT_EQ(as_echo.packet, tracer);
        }
    }
    EXPECT_EQ(qb::kDecodeErrorText, "buffer too small, expected at least 32 bytes");
}

TEST(TracerPacket, PortRangeField) {
    // 9000 (0x2328) fills bits 63 to 48 and 9003 (0x232B) fills bits 47 to 32, which gives
    // 0x2328232B00000000.
    EXPECT_EQ(qb::port_range_field(9000, 9003), 0x2328232B00000000u);
    EXPECT_EQ(qb::ports_from_field(0x2328232B00000000u), (std::pair<std::uint16_t, std::uint16_t>{9000, 9003}));
    // Extremes keep the two ports apart, and the low 32 bits are ignored.
    EXPECT_EQ(qb::port_range_field(65535, 0), 0xFFFF000000000000u);
    EXPECT_EQ(qb::port_range_field(0, 65535), 0x0000FFFF00000000u);
    EXPECT_EQ(qb::ports_from_field(0x0001FFFFDEADBEEFu), (std::pair<std::uint16_t, std::uint16_t>{1, 65535}));
}

TEST(TracerPacket, EchoShapedPortsAreRecognised) {
    // In these cases, fields with the port pair in the top half and clear low bits are accepted. A
    // zero field, or any field with low bits set, is rejected.
    EXPECT_TRUE(qb::is_echo_ports(qb::port_range_field(9000, 9003)));
    EXPECT_TRUE(qb::is_echo_ports(qb::port_range_field(0, 1)));
    EXPECT_FALSE(qb::is_echo_ports(0));                      // what clients send
    EXPECT_FALSE(qb::is_echo_ports(0xFFFFFFFFFFFFFFFFu));    // low bits set: answered, ports replaced
    EXPECT_FALSE(qb::is_echo_ports(0x0000000000000001u));
}

TEST(CpuFeatures, DispatchNameFollowsDetection) {
#if defined(__x86_64__)
    // On x86_64, detection must agree with the compiler builtin. On aarch64, AVX2 is never
    // reported. Any other architecture checks nothing here.
    EXPECT_EQ(qb::cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(qb::dispatch_mode_name(), qb::cpu_has_avx2() ? "x86_64/avx2" : "x86_64/scalar");
#elif defined(__aarch64__)
    EXPECT_FALSE(qb::cpu_has_avx2());
    EXPECT_EQ(qb::dispatch_mode_name(), "aarch64/scalar");
#endif
}

}  // namespace
