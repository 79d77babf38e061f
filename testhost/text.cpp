// Host texts and UTF-8 (testhost.h, "Text"). In Unicode mode these are the plain encodings,
// UTF-8 and UTF-16 of the same characters, and nothing of the extension's mapping: no byte
// stand-ins, no generalized surrogates.
#include <stdexcept>

#include "testhost/impl.h"

namespace testhost {

#if defined(MOONBRIDGE_UNICODE)

namespace {

bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The scalar value of the well-formed UTF-8 sequence at s[i], and its length; 0 when the bytes
// there are none.
int Scalar(const std::string& s, std::size_t i, char32_t* cp) {
  // The second-byte ranges do the strict checking. After E0 it starts at A0, since E0 80..9F would
  // spell a value below 0x800 in three bytes; ED stops at 9F to keep out D800..DFFF; F4 stops at
  // 8F to end at 10FFFF. Leads 80..C1 and F5..FF match no row and give 0.
  static const struct {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    int length;
  } kForms[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  unsigned char lead = static_cast<unsigned char>(s[i]);
  for (const auto& f : kForms) {
    if (lead < f.lead_lo || lead > f.lead_hi) continue;
    // Must precede the loop below, which reads up to s[i + length - 1].
    if (i + f.length > s.size()) return 0;
    for (int k = 1; k < f.length; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = k == 1 ? f.second_lo : 0x80, hi = k == 1 ? f.second_hi : 0xBF;
      if (b < lo || b > hi) return 0;
    }
    // The shift leaves the lead's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    char32_t v = f.length == 1 ? lead : lead & (0x7F >> f.length);
    for (int k = 1; k < f.length; ++k) v = v << 6 | (s[i + k] & 0x3F);
    *cp = v;
    return f.length;
  }
  return 0;
}

// Does not check v: a surrogate would be encoded as three bytes, so ModelText replaces lone ones
// first.
void AppendUtf8(std::string& out, char32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | v >> 6);
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | v >> 12);
    out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | v >> 18);
    out += static_cast<char>(0x80 | (v >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

}  // namespace

HostString ToHostText(const std::string& s) {
  HostString out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = Scalar(s, i, &cp);
    if (n == 0)
      throw std::invalid_argument("not well-formed UTF-8 at byte " + std::to_string(i) +
                                  " of " + Quoted(s.data(), s.size()) +
                                  ": state the host text in its units");
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      out += static_cast<pbtchar>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<pbtchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<pbtchar>(cp);
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Never rejects input, unlike ToHostText: an unpaired surrogate becomes U+FFFD, so such text does
// not round-trip. Zero units inside the n are kept.
std::string ModelText(const pbtchar* text, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = static_cast<char16_t>(text[i]);
    // The bound check comes before the look at the next unit, so a high surrogate at the end
    // counts as unpaired.
    if (IsHigh(u) && i + 1 < n && IsLow(static_cast<char16_t>(text[i + 1])))
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
    else if (IsHigh(u) || IsLow(u))
      u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

#else

HostString ToHostText(const std::string& s) { return s; }

std::string ModelText(const pbtchar* text, std::size_t n) { return std::string(text, n); }

#endif

// Null and empty text both give an empty string; a caller that must tell them apart has to test
// the pointer itself.
std::string ModelText(const pbtchar* text) {
  if (text == nullptr) return std::string();
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return ModelText(text, n);
}

#if defined(MOONBRIDGE_UNICODE)
// null_ records what the converted bytes lose, so c_str() can return null again.
Narrow::Narrow(LPCTSTR text) : null_(text == nullptr), bytes_(ModelText(text)) {}
const char* Narrow::c_str() const { return null_ ? nullptr : bytes_.c_str(); }
#else
// Keeps the pointer without copying, so the text must outlive this object.
Narrow::Narrow(LPCTSTR text) : text_(text) {}
const char* Narrow::c_str() const { return text_; }
#endif

}  // namespace testhost
