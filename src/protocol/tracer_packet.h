// The Tracer: the one 32-byte datagram on the wire, four big-endian unsigned 64-bit fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qb {

inline constexpr std::size_t kTracerSize = 32;

inline constexpr std::string_view kDecodeErrorText = "buffer too small, expected at least 32 bytes";

// Fields in host order. The layout mirrors the wire (four unsigned 64-bit integers, no padding),
// which lets the conversion treat the record as one 32-byte block.
struct TracerPacket {
    std::uint64_t sequence = 0;
    std::uint64_t key = 0;
    std::uint64_t payload = 0;
    std::uint64_t ports = 0;

    // Writes the 32 wire bytes.
    void encode(std::uint8_t (&out)[kTracerSize]) const;
    // Reads the 32 bytes; check_tracer first checks a received datagram's length.
    static TracerPacket decode_unchecked(const std::uint8_t (&buf)[kTracerSize]);

    friend bool operator==(const TracerPacket&, const TracerPacket&) = default;
};

static_assert(sizeof(TracerPacket) == kTracerSize);

// What a received datagram is, as far as one side's checks go: too short to
// be a Tracer (the one decode error, kDecodeErrorText), a Tracer of another
// key, or, where an echo of our own Tracer is expected, one that does not
// carry its payload.
enum class TracerCheck : std::uint8_t { Ok, TooShort, WrongKey, WrongPayload };

struct CheckedTracer {
    TracerCheck check = TracerCheck::TooShort;
    TracerPacket packet{};  // decoded unless TooShort
};

// Checks the `len` bytes received into `buf` (a longer datagram was cut to
// 32) and decodes them: a Tracer with `key`. Allocates nothing.
CheckedTracer check_tracer(const std::uint8_t (&buf)[kTracerSize], std::size_t len, std::uint64_t key);
// The same, and then the echo of our own Tracer: `payload` as sent.
CheckedTracer check_echo(const std::uint8_t (&buf)[kTracerSize], std::size_t len, std::uint64_t key,
                         std::uint64_t payload);

// The server's port range as carried in `ports`: base in bits 63..48,
// last in bits 47..32, low 32 bits zero.
constexpr std::uint64_t port_range_field(std::uint16_t base_port, std::uint16_t last_port) {
    return (std::uint64_t{base_port} << 48) | (std::uint64_t{last_port} << 32);
}

constexpr std::pair<std::uint16_t, std::uint16_t> ports_from_field(std::uint64_t ports) {
    return {static_cast<std::uint16_t>(ports >> 48), static_cast<std::uint16_t>((ports >> 32) & 0xFFFF)};
}

// Whether a ports field has the shape of an echo: a port range in the high
// 32 bits and zero low bits. A client's Tracer carries 0.
constexpr bool is_echo_ports(std::uint64_t ports) {
    return (ports >> 32) != 0 && (ports & 0xFFFFFFFFu) == 0;
}

namespace detail {
// Both conversion paths, exposed so tests can check them against each other.
// The AVX2 ones must only be called when cpu_has_avx2() is true (never off x86-64).
void encode_scalar(const TracerPacket& p, std::uint8_t* out);
void encode_avx2(const TracerPacket& p, std::uint8_t* out);
TracerPacket decode_scalar(const std::uint8_t* in);
TracerPacket decode_avx2(const std::uint8_t* in);
}  // namespace detail

}  // namespace qb
