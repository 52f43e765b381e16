#include "protocol/tracer_packet.h"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "protocol/cpu_features.h"

namespace qb {

static_assert(std::is_standard_layout_v<TracerPacket> && std::is_trivially_copyable_v<TracerPacket>);
static_assert(offsetof(TracerPacket, ports) == 24);

namespace {

// Encoding and decoding are the same operation: reverse the bytes of each of
// the four 8-byte words of a 32-byte block.
void swap_words_scalar(const void* in, void* out) {
    std::uint64_t w[4];
    std::memcpy(w, in, sizeof w);
    for (auto& v : w) v = __builtin_bswap64(v);
    std::memcpy(out, w, sizeof w);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void swap_words_avx2(const void* in, void* out) {
    // The shuffle works within each 16-byte lane, so the same control
    // reverses both 8-byte words of each lane.
    const __m256i control = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i v = _mm256_loadu_si256(static_cast<const __m256i*>(in));
    _mm256_storeu_si256(static_cast<__m256i*>(out), _mm256_shuffle_epi8(v, control));
}
#else
// No AVX2 off x86-64: cpu_has_avx2() is false there, so this is never chosen.
void swap_words_avx2(const void* in, void* out) { swap_words_scalar(in, out); }
#endif

using SwapFn = void (*)(const void*, void*);

// Chosen once; every Tracer afterwards pays one indirect call, no detection.
SwapFn swap_words() {
    static const SwapFn fn = cpu_has_avx2() ? swap_words_avx2 : swap_words_scalar;
    return fn;
}

}  // namespace

void TracerPacket::encode(std::uint8_t (&out)[kTracerSize]) const { swap_words()(this, out); }

TracerPacket TracerPacket::decode_unchecked(const std::uint8_t (&buf)[kTracerSize]) {
    TracerPacket p;
    swap_words()(buf, &p);
    return p;
}

CheckedTracer check_tracer(const std::uint8_t (&buf)[kTracerSize], std::size_t len, std::uint64_t key) {
    if (len < kTracerSize) return {};
    const TracerPacket p = TracerPacket::decode_unchecked(buf);
    return {p.key == key ? TracerCheck::Ok : TracerCheck::WrongKey, p};
}

CheckedTracer check_echo(const std::uint8_t (&buf)[kTracerSize], std::size_t len, std::uint64_t key,
                         std::uint64_t payload) {
    CheckedTracer checked = check_tracer(buf, len, key);
    if (checked.check == TracerCheck::Ok && checked.packet.payload != payload) checked.check = TracerCheck::WrongPayload;
    return checked;
}

namespace detail {

void encode_scalar(const TracerPacket& p, std::uint8_t* out) { swap_words_scalar(&p, out); }
void encode_avx2(const TracerPacket& p, std::uint8_t* out) { swap_words_avx2(&p, out); }

TracerPacket decode_scalar(const std::uint8_t* in) {
    TracerPacket p;
    swap_words_scalar(in, &p);
    return p;
}

TracerPacket decode_avx2(const std::uint8_t* in) {
    TracerPacket p;
    swap_words_avx2(in, &p);
    return p;
}

}  // namespace detail

}  // namespace qb
