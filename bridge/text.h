// Text between the host and Lua: the one place where it changes form.
//
// ANSI mode: the host's narrow text is Lua's bytes; nothing is converted or copied.
//
// Unicode mode (MOONBRIDGE_UNICODE): the host speaks UTF-16, Lua UTF-8. Neither side's text
// need be valid, and the mapping loses nothing:
//   Lua to host: well-formed UTF-8 becomes its UTF-16. The generalized three-byte form of a
//     surrogate (ED A0..BF xx) becomes that lone surrogate, unless it lies in U+DC80..U+DCFF or
//     is a high surrogate that a low one would follow. Every other byte b of 0x80 and above
//     becomes the lone surrogate U+DC00 + b.
//   Host to Lua: a surrogate pair becomes its four-byte UTF-8, a lone U+DC80..U+DCFF the byte
//     it stands for, and every other unit, lone surrogates included, its (generalized) UTF-8.
// Every Lua string comes back from the host byte for byte. Every host text comes back unit for
// unit, but for one that holds lone surrogates of U+DC80..U+DCFF which, taken as bytes, spell
// UTF-8: they stand for bytes, and come back as what those bytes spell.
//
// Texts cross zero-terminated, so in either mode a zero byte or unit ends them.
#ifndef MOONBRIDGE_BRIDGE_TEXT_H
#define MOONBRIDGE_BRIDGE_TEXT_H

#include <cstddef>
#include <memory>

#include <lua.hpp>

#include "host/pbni.h"

// A text literal of the host's text type.
#if !defined(MOONBRIDGE_UNICODE)
#define HOST_TEXT(s) s
#elif defined(_WIN32)
#define HOST_TEXT(s) L##s
#else
#define HOST_TEXT(s) u##s
#endif

namespace text {

// The host's form of a Lua text, alive as long as this object. Null stays null. Pass it where
// the host takes an LPCTSTR; make it only around host calls, never across a Lua call that may
// raise. A long text is converted into memory of its own: when that cannot be had, the
// conversion throws nothing and the object holds null, and ok() says so. The caller then
// fails as for memory, once the object is gone (a Lua error must not jump over it).
class ToHost {
 public:
#if defined(MOONBRIDGE_UNICODE)
  explicit ToHost(const char* s);
  bool ok() const { return text_ != nullptr || !given_; }
#else
  explicit ToHost(const char* s) : text_(s) {}  // the same bytes: inline, it costs nothing
  bool ok() const { return true; }
#endif
  operator LPCTSTR() const { return text_; }

 private:
#if defined(MOONBRIDGE_UNICODE)
  void convert(const char* s, std::size_t n);

  pbtchar small_[128];
  std::unique_ptr<pbtchar[]> large_;
  bool given_ = false;
#endif
  LPCTSTR text_;
};

// Lua's form of a host text, alive as long as this object (or until the next take). Null stays
// null; as with ToHost, a text whose memory cannot be had becomes null and ok() is false.
class FromHost {
 public:
  FromHost() = default;
  explicit FromHost(LPCTSTR t) { take(t); }
  void take(LPCTSTR t);
  const char* c_str() const { return text_; }
#if defined(MOONBRIDGE_UNICODE)
  bool ok() const { return text_ != nullptr || !given_; }
#else
  bool ok() const { return true; }
#endif

 private:
#if defined(MOONBRIDGE_UNICODE)
  char small_[256];
  std::unique_ptr<char[]> large_;
  bool given_ = false;
#endif
  const char* text_ = nullptr;
};

// Pushes a host text (not null) as a Lua string. Raises only memory errors.
void Push(lua_State* L, LPCTSTR t);

#if defined(MOONBRIDGE_UNICODE)
// The number of code units before the zero.
std::size_t Length(LPCTSTR t);
// The UTF-8 of n units into out, which has room for 3 * n bytes; the number of bytes written.
std::size_t Utf8Of(LPCTSTR t, std::size_t n, char* out);
#endif

}  // namespace text

#endif
