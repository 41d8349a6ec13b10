// The scan kernels of the model reader: byte classes, eight digits at a time, and the masks of the
// bytes that matter in 64-byte blocks (SSE2 where the processor has it).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::ifc {

enum : std::uint8_t { k_plain = 0, k_quote = 1, k_hash = 2, k_open = 3, k_close = 4, k_semi = 5 };

struct ByteClasses {
  std::uint8_t body[256] = {};
  ByteClasses() {
    body[static_cast<unsigned char>('\'')] = k_quote;
    body[static_cast<unsigned char>('#')] = k_hash;
    body[static_cast<unsigned char>('(')] = k_open;
    body[static_cast<unsigned char>(')')] = k_close;
    body[static_cast<unsigned char>(';')] = k_semi;
  }
};
inline const ByteClasses k_byte_classes;

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::uint32_t add_digit(std::uint32_t v, unsigned char c) {
  std::uint64_t w = std::uint64_t{v} * 10 + (c - '0');
  return w > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(w);
}

// The decimal digits at the start of p[0, 8): answers how many there are and sets `value` to the
// number they spell, all eight bytes at once instead of a branch per digit.
inline std::size_t leading_digits8(const unsigned char* p, std::uint64_t& value) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native != std::endian::little) {
    std::size_t n = 0;
    value = 0;
    while (n < 8 && is_digit(p[n])) value = value * 10 + (p[n++] - '0');
    return n;
  }
  // Digits become 0 to 9; the high bit of a byte marks the first one that is not a digit (a carry
  // from it only disturbs the bytes after it).
  const std::uint64_t x = w ^ 0x3030303030303030ull;
  const std::uint64_t stops = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
  const std::size_t n = stops ? static_cast<std::size_t>(std::countr_zero(stops)) / 8 : 8;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The digits moved to the top bytes, with zero digits before them; then pairs, fours, eights.
  std::uint64_t v = x << (64 - 8 * n);
  v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffull;
  v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffull;
  v = (v * 10000 + (v >> 32)) & 0xffffffffull;
  value = v;
  return n;
}

// Positions of the bytes that matter inside an instance body, 64 bytes at a time.
struct BlockMasks {
  std::uint64_t open, close, quote;
  std::uint64_t events;  // ' # ;
};

#if defined(__SSE2__)
inline BlockMasks classify64(const unsigned char* p) {
  const __m128i q = _mm_set1_epi8('\''), h = _mm_set1_epi8('#'), o = _mm_set1_epi8('('),
                c = _mm_set1_epi8(')'), s = _mm_set1_epi8(';');
  BlockMasks m{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i isq = _mm_cmpeq_epi8(v, q);
    __m128i ev = _mm_or_si128(isq, _mm_or_si128(_mm_cmpeq_epi8(v, h), _mm_cmpeq_epi8(v, s)));
    auto bits = [k](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.open |= bits(_mm_cmpeq_epi8(v, o));
    m.close |= bits(_mm_cmpeq_epi8(v, c));
    m.quote |= bits(isq);
    m.events |= bits(ev);
  }
  return m;
}
#else
inline BlockMasks classify64(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '(') m.open |= bit;
    if (p[i] == ')') m.close |= bit;
    if (p[i] == '\'') m.quote |= bit;
    if (p[i] == '\'' || p[i] == '#' || p[i] == ';') m.events |= bit;
  }
  return m;
}
#endif

// Bits set in `x`. `Hw` code runs only where the processor has the POPCNT instruction; elsewhere
// the library call for it costs more than this.
template <bool Hw>
[[gnu::always_inline]] inline int count_bits(std::uint64_t x) {
  if constexpr (Hw) {
    return __builtin_popcountll(x);
  } else {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((x * 0x0101010101010101ull) >> 56);
  }
}

// Bits from..to-1 of a 64-bit mask, for from < to <= 64.
inline std::uint64_t bit_range(std::size_t from, std::size_t to) {
  const std::uint64_t below_to = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return below_to & (~std::uint64_t{0} << from);
}

// For an instance's type name: where the "(" is, and which bytes before it need care.
struct TypeMasks {
  std::uint64_t paren;
  std::uint64_t space;  // tab, line feed, carriage return, space
  std::uint64_t lower;  // a to z
};

#if defined(__SSE2__)
inline TypeMasks classify_type64(const unsigned char* p) {
  TypeMasks m{0, 0, 0};
  const __m128i o = _mm_set1_epi8('('), sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'),
                lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), a1 = _mm_set1_epi8('a' - 1),
                z1 = _mm_set1_epi8('z' + 1);
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, tab)),
                              _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    // Signed compares: bytes of 0x80 and above are negative and never count as a to z.
    __m128i low = _mm_and_si128(_mm_cmpgt_epi8(v, a1), _mm_cmplt_epi8(v, z1));
    auto bits = [k](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.paren |= bits(_mm_cmpeq_epi8(v, o));
    m.space |= bits(ws);
    m.lower |= bits(low);
  }
  return m;
}
#else
inline TypeMasks classify_type64(const unsigned char* p) {
  TypeMasks m{0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '(') m.paren |= bit;
    if (is_space(p[i])) m.space |= bit;
    if (p[i] >= 'a' && p[i] <= 'z') m.lower |= bit;
  }
  return m;
}
#endif

}  // namespace quarn::ifc
