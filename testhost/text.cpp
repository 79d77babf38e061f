// The model's texts (bytes) as the host's texts, and back. In ANSI mode the two are the same
// bytes; in Unicode mode the host's are UTF-16 code units, under the mapping of testhost.h
// ("Text"). Written apart from the extension's own conversion, so that the two check each
// other.
#include "testhost/impl.h"

namespace testhost {

#if defined(MOONBRIDGE_UNICODE)

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The scalar value of the well-formed UTF-8 sequence at s[i], and its length; 0 when the bytes
// there are none (a surrogate's generalized form is none either).
int Scalar(const std::string& s, std::size_t i, char32_t* cp) {
  static const struct {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    int length;
  } kForms[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  for (const auto& f : kForms) {
    if (lead < f.lead_lo || lead > f.lead_hi) continue;
    if (i + f.length > s.size()) return 0;
    unsigned char second = static_cast<unsigned char>(s[i + 1]);
    if (second < f.second_lo || second > f.second_hi) return 0;
    for (int k = 2; k < f.length; ++k)
      if (!Continuation(static_cast<unsigned char>(s[i + k]))) return 0;
    char32_t v = lead & (0x7F >> f.length);
    for (int k = 1; k < f.length; ++k) v = v << 6 | (s[i + k] & 0x3F);
    *cp = v;
    return f.length;
  }
  return 0;
}

// The surrogate whose generalized three-byte form is at s[i], or 0.
char32_t Surrogate(const std::string& s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
  unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
  unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || !Continuation(b2)) return 0;
  return 0xD000 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
}

bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsEscape(char32_t u) { return u >= 0xDC80 && u <= 0xDCFF; }

// Whether the first unit made from the bytes at s[i] is a low surrogate: an escaped byte, a
// low surrogate in its generalized form, or a high one that is itself escaped because a low
// follows it.
bool LowComesAt(const std::string& s, std::size_t i) {
  for (;; i += 3) {
    char32_t cp;
    if (i >= s.size() || Scalar(s, i, &cp) != 0) return false;
    char32_t u = Surrogate(s, i);
    if (u == 0 || IsLow(u)) return true;
  }
}

}  // namespace

HostString ToHostText(const std::string& s) {
  HostString out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int n = Scalar(s, i, &cp);
    if (n > 0) {
      if (cp >= 0x10000) {
        out += static_cast<pbtchar>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<pbtchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<pbtchar>(cp);
      }
      i += static_cast<std::size_t>(n);
      continue;
    }
    char32_t u = Surrogate(s, i);
    if (u != 0 && !IsEscape(u) && !(IsHigh(u) && LowComesAt(s, i + 3))) {
      out += static_cast<pbtchar>(u);
      i += 3;
      continue;
    }
    out += static_cast<pbtchar>(0xDC00 + static_cast<unsigned char>(s[i]));
    ++i;
  }
  return out;
}

std::string ModelText(const pbtchar* text, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = static_cast<char16_t>(text[i]);
    if (IsHigh(u) && i + 1 < n && IsLow(static_cast<char16_t>(text[i + 1]))) {
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
      out += static_cast<char>(0xF0 | u >> 18);
      out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (IsEscape(u)) {
      out += static_cast<char>(u - 0xDC00);
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

#else

HostString ToHostText(const std::string& s) { return s; }

std::string ModelText(const pbtchar* text, std::size_t n) { return std::string(text, n); }

#endif

std::string ModelText(const pbtchar* text) {
  if (text == nullptr) return std::string();
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return ModelText(text, n);
}

#if defined(MOONBRIDGE_UNICODE)
Narrow::Narrow(LPCTSTR text) : null_(text == nullptr), bytes_(ModelText(text)) {}
const char* Narrow::c_str() const { return null_ ? nullptr : bytes_.c_str(); }
#else
Narrow::Narrow(LPCTSTR text) : text_(text) {}
const char* Narrow::c_str() const { return text_; }
#endif

}  // namespace testhost
