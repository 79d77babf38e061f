/*
 * Carries text between the host and Lua; the narrow build hands the same bytes over unconverted.
 * Toward the host, ToHost picks its inline or heap buffer and Utf16Of fills it piece by piece,
 * with PieceAt classifying the bytes and KeepsSurrogate settling the surrogates. Toward Lua,
 * FromHost and Push both run Length and then Utf8Of, the first into its own buffer, the second
 * straight into Lua's.
 */
#include "bridge/text.h"

#include <cstring>
#include <new>

namespace text {

#if !defined(MOONBRIDGE_UNICODE)

// Only the pointer is kept, so the host's text must outlive its use here.
void FromHost::take(LPCTSTR t) { text_ = t; }

void Push(lua_State* L, LPCTSTR t) { lua_pushstring(L, t); }

#else

namespace {

typedef unsigned char Byte;

bool IsTrail(Byte b) { return (b & 0xC0) == 0x80; }
// Below the range the unsigned subtraction wraps to a huge number, so one comparison checks both
// ends.
bool IsHigh(unsigned u) { return u - 0xD800 < 0x400; }
bool IsLow(unsigned u) { return u - 0xDC00 < 0x400; }
bool StandsForAByte(unsigned u) { return u - 0xDC80 < 0x80; }

// What the bytes at p (before end) begin with.
struct Piece {
  enum Kind { Scalar, Surrogate, Stray } kind;
  unsigned value;  // the scalar or the surrogate; the byte for a stray one
  int length;
};

// Needs p < end. Overlong forms such as E0 80 80 (v = 0) and values above 0x10FFFF fall through to
// a stray of length 1, so the scan resumes at the very next byte.
Piece PieceAt(const Byte* p, const Byte* end) {
  Byte b = p[0];
  if (b < 0x80) return {Piece::Scalar, b, 1};
  std::ptrdiff_t room = end - p;
  if (b >= 0xC2 && b <= 0xDF && room >= 2 && IsTrail(p[1]))
    return {Piece::Scalar, (b & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2};
  if (b >= 0xE0 && b <= 0xEF && room >= 3 && IsTrail(p[1]) && IsTrail(p[2])) {
    unsigned v = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (v >= 0x800) return {v - 0xD800 < 0x800 ? Piece::Surrogate : Piece::Scalar, v, 3};
  }
  if (b >= 0xF0 && b <= 0xF4 && room >= 4 && IsTrail(p[1]) && IsTrail(p[2]) && IsTrail(p[3])) {
    unsigned v = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    if (v >= 0x10000 && v <= 0x10FFFF) return {Piece::Scalar, v, 4};
  }
  return {Piece::Stray, b, 1};
}

// Whether a surrogate in its generalized form stays one: not in the range that stands for
// bytes, and not a high one that the next piece would pair with, as a stray byte or a low
// surrogate, or a high one that is itself given up for the same reason, would.
bool KeepsSurrogate(const Piece& piece, const Byte* next, const Byte* end) {
  if (StandsForAByte(piece.value)) return false;
  if (!IsHigh(piece.value)) return true;
  // A run of high surrogates shares the fate of what ends it. ED A0 80 ED B0 80 spells D800 then
  // DC00: kept, they would read back as one pair, four bytes instead of six.
  while (next < end) {
    Piece after = PieceAt(next, end);
    if (after.kind == Piece::Scalar) return true;
    if (after.kind == Piece::Stray || !IsHigh(after.value)) return false;
    next += after.length;
  }
  return true;
}

// The UTF-16 of n bytes into out (room for n + 1 units), zero-terminated.
void Utf16Of(const char* s, std::size_t n, pbtchar* out) {
  const Byte* p = reinterpret_cast<const Byte*>(s);
  const Byte* end = p + n;
  while (p < end) {
    Piece piece = PieceAt(p, end);
    // Only the first byte is given up here; its two trail bytes then come up as strays in their
    // own turn.
    if (piece.kind == Piece::Surrogate && !KeepsSurrogate(piece, p + piece.length, end))
      piece = {Piece::Stray, p[0], 1};
    if (piece.kind == Piece::Stray) {
      *out++ = static_cast<pbtchar>(0xDC00 + piece.value);
    } else if (piece.value >= 0x10000) {
      *out++ = static_cast<pbtchar>(0xD800 + ((piece.value - 0x10000) >> 10));
      *out++ = static_cast<pbtchar>(0xDC00 + ((piece.value - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<pbtchar>(piece.value);
    }
    p += piece.length;
  }
  *out = 0;
}

}  // namespace

std::size_t Length(LPCTSTR t) {
  std::size_t n = 0;
  while (t[n] != 0) ++n;
  return n;
}

std::size_t Utf8Of(LPCTSTR t, std::size_t n, char* out) {
  char* start = out;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned u = static_cast<char16_t>(t[i]);
    if (IsHigh(u) && i + 1 < n && IsLow(static_cast<char16_t>(t[i + 1]))) {
      // The ++i consumes the low half as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unsigned v = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(t[++i]) - 0xDC00);
      *out++ = static_cast<char>(0xF0 | v >> 18);
      *out++ = static_cast<char>(0x80 | (v >> 12 & 0x3F));
      *out++ = static_cast<char>(0x80 | (v >> 6 & 0x3F));
      *out++ = static_cast<char>(0x80 | (v & 0x3F));
    } else if (StandsForAByte(u)) {
      *out++ = static_cast<char>(u - 0xDC00);
    } else if (u < 0x80) {
      *out++ = static_cast<char>(u);
    } else if (u < 0x800) {
      *out++ = static_cast<char>(0xC0 | u >> 6);
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      *out++ = static_cast<char>(0xE0 | u >> 12);
      *out++ = static_cast<char>(0x80 | (u >> 6 & 0x3F));
      *out++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return static_cast<std::size_t>(out - start);
}

ToHost::ToHost(const char* s) : given_(s != nullptr), text_(nullptr) {
  if (s != nullptr) convert(s, std::strlen(s));
}

void ToHost::convert(const char* s, std::size_t n) {
  pbtchar* out = small_;
  if (n >= sizeof small_ / sizeof small_[0]) {
    large_.reset(new (std::nothrow) pbtchar[n + 1]);
    out = large_.get();
    // text_ is still null while given_ is true, which makes ok() false.
    if (out == nullptr) return;
  }
  Utf16Of(s, n, out);
  text_ = out;
}

void FromHost::take(LPCTSTR t) {
  given_ = t != nullptr;
  text_ = nullptr;
  if (t == nullptr) return;
  std::size_t n = Length(t);
  char* out = small_;
  // Three bytes a unit is the worst case, since a pair takes four for two. 85 units (255 bytes and
  // the zero) still fit small_; 86 go to the heap.
  if (3 * n >= sizeof small_) {
    large_.reset(new (std::nothrow) char[3 * n + 1]);
    out = large_.get();
    if (out == nullptr) return;
  }
  out[Utf8Of(t, n, out)] = '\0';
  text_ = out;
}

void Push(lua_State* L, LPCTSTR t) {
  std::size_t n = Length(t);
  luaL_Buffer b;
  // This may raise a memory error, so the frame holds no object whose destructor would have to
  // run.
  char* out = luaL_buffinitsize(L, &b, 3 * n);
  luaL_pushresultsize(&b, Utf8Of(t, n, out));
}

#endif

}  // namespace text
