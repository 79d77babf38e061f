// Lua 5.3's pattern language (reference manual, section 6.4.1) and the four functions over it.
//
// The matcher backtracks recursively. It nests one level per capture, per repetition and per
// optional item still in progress, as Lua 5.3's does, and raises "pattern too complex" where
// Lua 5.3's would, at the same depth: the results agree for every call, and the depth bounds
// the C stack that a match takes (a few kilobytes). A repetition skips the attempts of the
// rest of the pattern that could only fail at its first byte (CannotStart).
//
// Matching charges steps to a budget; when the budget runs out the guards' `every` is called,
// so a match in progress is stopped within kPatternSteps steps of a limit. Nothing is held
// across matching but Lua values: a guard may raise at any step.
#include "contain/patterns.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace contain {
namespace {

constexpr char kEscape = '%';
constexpr int kMaxDepth = 200;
constexpr int kMaxCaptures = 32;  // Lua 5.3's bound: "too many captures" beyond it
constexpr ptrdiff_t kOpen = -1;      // the length of a capture still open
constexpr ptrdiff_t kPosition = -2;  // the length of a position capture, "()"

// gsub's output starts in this many bytes of its own frame and moves to a Lua userdata
// beyond them: replacement callbacks nesting deep take little C stack.
constexpr size_t kLocalOutput = 256;

inline int Byte(char c) { return static_cast<unsigned char>(c); }

struct Capture {
  const char* start;
  ptrdiff_t length;  // or kOpen, kPosition
};

struct Matcher {
  lua_State* L;
  const PatternGuards* guards;
  const char* subject;
  const char* subject_end;
  const char* pattern_end;
  ptrdiff_t budget;  // steps left before the guards are called
  int depth_left;   // nesting left before "pattern too complex"
  int level;        // captures in use
  Capture captures[kMaxCaptures];
};

void Prepare(Matcher& m, lua_State* L, const PatternGuards* guards, const char* subject,
             size_t subject_length, const char* pattern, size_t pattern_length) {
  m.L = L;
  m.guards = guards;
  m.subject = subject;
  m.subject_end = subject + subject_length;
  m.pattern_end = pattern + pattern_length;
  m.budget = kPatternSteps;
}

// Before each attempt at a new subject position.
inline void Restart(Matcher& m) {
  m.level = 0;
  m.depth_left = kMaxDepth;
}

#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
void CheckIn(Matcher& m) {
  m.budget = kPatternSteps;
  if (m.guards->every) m.guards->every(m.L);
}

inline void Charge(Matcher& m, ptrdiff_t steps) {
  if ((m.budget -= steps) < 0) CheckIn(m);
}

// The C library's character classes, by the current locale as the library's functions give
// them; glibc's table is read in place, as its C macros read it.
enum class Kind { kAlpha, kCntrl, kDigit, kGraph, kLower, kPunct, kSpace, kUpper, kAlnum, kXdigit };

inline bool Is(int c, Kind kind) {
#if defined(__GLIBC__)
  static constexpr unsigned short kMasks[] = {_ISalpha, _IScntrl, _ISdigit, _ISgraph, _ISlower,
                                              _ISpunct, _ISspace, _ISupper, _ISalnum, _ISxdigit};
  return ((*__ctype_b_loc())[c] & kMasks[static_cast<int>(kind)]) != 0;
#else
  switch (kind) {
    case Kind::kAlpha: return std::isalpha(c) != 0;
    case Kind::kCntrl: return std::iscntrl(c) != 0;
    case Kind::kDigit: return std::isdigit(c) != 0;
    case Kind::kGraph: return std::isgraph(c) != 0;
    case Kind::kLower: return std::islower(c) != 0;
    case Kind::kPunct: return std::ispunct(c) != 0;
    case Kind::kSpace: return std::isspace(c) != 0;
    case Kind::kUpper: return std::isupper(c) != 0;
    case Kind::kAlnum: return std::isalnum(c) != 0;
    case Kind::kXdigit: return std::isxdigit(c) != 0;
  }
  return false;
#endif
}

// Whether byte c is in class %cls: a class letter, its upper case the complement (%z, the
// zero byte, is kept from earlier Lua versions, as 5.3 keeps it); any other cls is itself.
inline bool InClass(int c, int cls) {
  bool in;
  switch (cls) {
    case 'a': case 'A': in = Is(c, Kind::kAlpha); break;
    case 'c': case 'C': in = Is(c, Kind::kCntrl); break;
    case 'd': case 'D': in = Is(c, Kind::kDigit); break;
    case 'g': case 'G': in = Is(c, Kind::kGraph); break;
    case 'l': case 'L': in = Is(c, Kind::kLower); break;
    case 'p': case 'P': in = Is(c, Kind::kPunct); break;
    case 's': case 'S': in = Is(c, Kind::kSpace); break;
    case 'u': case 'U': in = Is(c, Kind::kUpper); break;
    case 'w': case 'W': in = Is(c, Kind::kAlnum); break;
    case 'x': case 'X': in = Is(c, Kind::kXdigit); break;
    case 'z': case 'Z': in = c == 0; break;
    default: return cls == c;
  }
  return cls >= 'a' ? in : !in;
}

// Whether byte c is in the set that opens at p ('[') and closes at close (']').
inline bool InSet(int c, const char* p, const char* close) {
  bool member = true;
  if (p[1] == '^') {
    member = false;
    p++;
  }
  while (++p < close) {
    if (*p == kEscape) {
      p++;
      if (InClass(c, Byte(*p))) return member;
    } else if (p[1] == '-' && p + 2 < close) {
      p += 2;
      if (Byte(p[-2]) <= c && c <= Byte(*p)) return member;
    } else if (Byte(*p) == c) {
      return member;
    }
  }
  return !member;
}

// A set costs one step more for each kLongSet bytes of it wherever it is tested: a pattern
// cannot make single steps arbitrarily long.
constexpr ptrdiff_t kLongSet = 64;

inline ptrdiff_t SetWeight(const char* p, const char* ep) { return (ep - p) / kLongSet; }

// The end of the set that opens at p ('[').
inline const char* SetEnd(Matcher& m, const char* p) {
  const char* open = p;
  if (++p < m.pattern_end && *p == '^') p++;
  // The first byte of a set is a member even when it is ']'.
  do {
    if (p == m.pattern_end) luaL_error(m.L, "malformed pattern (missing ']')");
    if (*p++ == kEscape && p < m.pattern_end) p++;
  } while (p == m.pattern_end || *p != ']');
  if (ptrdiff_t weight = SetWeight(open, p + 1)) Charge(m, weight);
  return p + 1;
}

// The end of the single-character item at p: a byte, '.', %x or a set.
inline const char* ItemEnd(Matcher& m, const char* p) {
  if (*p == kEscape) {
    if (p + 1 == m.pattern_end) luaL_error(m.L, "malformed pattern (ends with '%%')");
    return p + 2;
  }
  return *p == '[' ? SetEnd(m, p) : p + 1;
}

// Whether the item from p to ep matches the byte at s.
inline bool ItemMatches(const Matcher& m, const char* s, const char* p, const char* ep) {
  if (s >= m.subject_end) return false;
  int c = Byte(*s);
  switch (*p) {
    case '.': return true;
    case kEscape: return InClass(c, Byte(p[1]));
    case '[': return InSet(c, p, ep - 1);
    default: return Byte(*p) == c;
  }
}

const char* Match(Matcher& m, const char* s, const char* p);

// %bxy at s; p points at x. The end of the balanced text, or null.
const char* Balance(Matcher& m, const char* s, const char* p) {
  if (p + 1 >= m.pattern_end) luaL_error(m.L, "malformed pattern (missing arguments to '%%b')");
  if (s >= m.subject_end || *s != *p) return nullptr;
  char open = p[0], close = p[1];
  int depth = 1;
  for (const char* at = s + 1; at < m.subject_end; at++) {
    // The closing byte is tested first: %bxx pairs equal bytes.
    if (*at == close) {
      if (--depth == 0) {
        Charge(m, at - s);
        return at + 1;
      }
    } else if (*at == open) {
      depth++;
    }
  }
  Charge(m, m.subject_end - s);
  return nullptr;
}

// %f[set] at s; p points at the '['. Whether the byte before s is out of the set and the one
// at s in it (the subject's ends count as '\0').
bool Frontier(Matcher& m, const char* s, const char* p, const char* ep) {
  int before = s == m.subject ? 0 : Byte(s[-1]);
  int at = s < m.subject_end ? Byte(*s) : 0;
  return !InSet(before, p, ep - 1) && InSet(at, p, ep - 1);
}

// %1-%9 at s: the end of the repeated capture, or null.
const char* BackReference(Matcher& m, const char* s, char digit) {
  int i = digit - '1';
  if (i < 0 || i >= m.level || m.captures[i].length == kOpen)
    luaL_error(m.L, "invalid capture index %%%d", i + 1);
  ptrdiff_t length = m.captures[i].length;
  // A position capture repeats nothing that matches.
  if (length < 0 || m.subject_end - s < length) return nullptr;
  Charge(m, length);
  return std::memcmp(m.captures[i].start, s, static_cast<size_t>(length)) == 0 ? s + length
                                                                              : nullptr;
}

const char* OpenCapture(Matcher& m, const char* s, const char* p, ptrdiff_t length) {
  if (m.level >= kMaxCaptures) luaL_error(m.L, "too many captures");
  m.captures[m.level].start = s;
  m.captures[m.level].length = length;
  m.level++;
  const char* end = Match(m, s, p);
  if (!end) m.level--;
  return end;
}

const char* CloseCapture(Matcher& m, const char* s, const char* p) {
  int i = m.level - 1;
  while (i >= 0 && m.captures[i].length != kOpen) i--;
  if (i < 0) luaL_error(m.L, "invalid pattern capture");
  m.captures[i].length = s - m.captures[i].start;
  const char* end = Match(m, s, p);
  if (!end) m.captures[i].length = kOpen;
  return end;
}

// How many bytes from s the item from p to ep matches in a row.
ptrdiff_t RunLength(Matcher& m, const char* s, const char* p, const char* ep) {
  const char* at = s;
  const char* end = m.subject_end;
  switch (*p) {
    case '.':
      at = end;
      break;
    case kEscape:
      while (at < end && InClass(Byte(*at), Byte(p[1]))) at++;
      break;
    case '[':
      if (ptrdiff_t weight = SetWeight(p, ep)) {
        for (; at < end && InSet(Byte(*at), p, ep - 1); at++) Charge(m, weight);
      } else {
        while (at < end && InSet(Byte(*at), p, ep - 1)) at++;
      }
      break;
    default:
      while (at < end && *at == *p) at++;
  }
  return at - s;
}

// What the pattern at p needs at the first subject position it is tried at: a byte (when it
// starts with a plain byte that must be there), kAtEnd ("$" alone), or kAnything.
constexpr int kAnything = -1;
constexpr int kAtEnd = -2;

int FirstNeed(const Matcher& m, const char* p) {
  if (p == m.pattern_end) return kAnything;
  switch (*p) {
    case '(': case ')': case kEscape: case '[': case '.':
      return kAnything;
    case '$':
      if (p + 1 == m.pattern_end) return kAtEnd;
      break;
    default:
      break;
  }
  if (p + 1 < m.pattern_end && (p[1] == '*' || p[1] == '?' || p[1] == '-')) return kAnything;
  return Byte(*p);
}

// Whether the pattern that needs `need` first certainly fails at s. Skipping such attempts
// changes no result: they would fail at their first item, before any error of the pattern
// could be raised, and the nesting bound is still checked on every other attempt.
inline bool CannotStart(const Matcher& m, int need, const char* s) {
  if (need == kAnything) return false;
  if (need == kAtEnd) return s != m.subject_end;
  return s == m.subject_end || Byte(*s) != need;
}

// item* from s (item+ after its first byte): the longest run first.
const char* Greedy(Matcher& m, const char* s, const char* p, const char* ep) {
  ptrdiff_t n = RunLength(m, s, p, ep);
  Charge(m, n);
  int need = m.depth_left > 0 ? FirstNeed(m, ep + 1) : kAnything;
  for (; n >= 0; n--) {
    if (CannotStart(m, need, s + n)) continue;
    if (const char* end = Match(m, s + n, ep + 1)) return end;
  }
  return nullptr;
}

// item- from s: the shortest run first.
const char* Lazy(Matcher& m, const char* s, const char* p, const char* ep) {
  int need = m.depth_left > 0 ? FirstNeed(m, ep + 1) : kAnything;
  ptrdiff_t weight = *p == '[' ? SetWeight(p, ep) : 0;
  for (;; s++) {
    if (CannotStart(m, need, s)) {
      Charge(m, 1);
    } else if (const char* end = Match(m, s, ep + 1)) {
      return end;
    }
    if (weight) Charge(m, weight);
    if (!ItemMatches(m, s, p, ep)) return nullptr;
  }
}

// The pattern from p matched at s: the end of the match, or null. Items that need no
// backtracking of their own continue in this frame.
const char* MatchHere(Matcher& m, const char* s, const char* p) {
  for (;;) {
    Charge(m, 1);
    if (p == m.pattern_end) return s;
    switch (*p) {
      case '(':
        if (p + 1 < m.pattern_end && p[1] == ')') return OpenCapture(m, s, p + 2, kPosition);
        return OpenCapture(m, s, p + 1, kOpen);
      case ')':
        return CloseCapture(m, s, p + 1);
      case '$':
        if (p + 1 == m.pattern_end) return s == m.subject_end ? s : nullptr;
        break;
      case kEscape: {
        char next = p + 1 < m.pattern_end ? p[1] : '\0';
        if (next == 'b') {
          s = Balance(m, s, p + 2);
          if (!s) return nullptr;
          p += 4;
          continue;
        }
        if (next == 'f') {
          p += 2;
          if (p == m.pattern_end || *p != '[')
            luaL_error(m.L, "missing '[' after '%%f' in pattern");
          const char* ep = ItemEnd(m, p);
          if (!Frontier(m, s, p, ep)) return nullptr;
          p = ep;
          continue;
        }
        if (next >= '0' && next <= '9') {
          s = BackReference(m, s, next);
          if (!s) return nullptr;
          p += 2;
          continue;
        }
        break;
      }
    }
    const char* ep = ItemEnd(m, p);
    char suffix = ep < m.pattern_end ? *ep : '\0';
    if (!ItemMatches(m, s, p, ep)) {
      if (suffix != '*' && suffix != '?' && suffix != '-') return nullptr;
      p = ep + 1;  // the item matched empty
      continue;
    }
    switch (suffix) {
      case '?':
        if (const char* end = Match(m, s + 1, ep + 1)) return end;
        p = ep + 1;
        continue;
      case '+': return Greedy(m, s + 1, p, ep);
      case '*': return Greedy(m, s, p, ep);
      case '-': return Lazy(m, s, p, ep);
      default:
        s++;
        p = ep;
        continue;
    }
  }
}

const char* Match(Matcher& m, const char* s, const char* p) {
  if (m.depth_left == 0) luaL_error(m.L, "pattern too complex");
  m.depth_left--;
  const char* end = MatchHere(m, s, p);
  m.depth_left++;
  return end;
}

// Capture i of the match from s to e; with no captures, capture 0 is the whole match.
void PushCapture(Matcher& m, int i, const char* s, const char* e) {
  if (i >= m.level) {
    if (i != 0) luaL_error(m.L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(m.L, s, static_cast<size_t>(e - s));
    return;
  }
  const Capture& capture = m.captures[i];
  if (capture.length == kOpen) luaL_error(m.L, "unfinished capture");
  if (capture.length == kPosition)
    lua_pushinteger(m.L, static_cast<lua_Integer>(capture.start - m.subject) + 1);
  else
    lua_pushlstring(m.L, capture.start, static_cast<size_t>(capture.length));
}

// The captures, or the whole match when there are none and s is not null.
int PushCaptures(Matcher& m, const char* s, const char* e) {
  int n = (m.level == 0 && s) ? 1 : m.level;
  luaL_checkstack(m.L, n, "too many captures");
  for (int i = 0; i < n; i++) PushCapture(m, i, s, e);
  return n;
}

// The guards of every OpenPatterns, each distinct pair kept once for the life of the process.
// A pattern function names its guards by their index, in an upvalue: code that rewrites
// upvalues (the debug library's setupvalue) can make it fail, or use other guards of this
// list, but never call anything else.
constexpr int kGuardSlots = 16;
PatternGuards g_guards[kGuardSlots];
std::atomic<int> g_guards_kept{0};
std::atomic_flag g_guards_busy = ATOMIC_FLAG_INIT;

// The index of guards in g_guards, or -1 when the list is full.
int KeepGuards(const PatternGuards& guards) {
  while (g_guards_busy.test_and_set(std::memory_order_acquire)) {
  }
  int kept = g_guards_kept.load(std::memory_order_relaxed);
  int i = 0;
  while (i < kept && (g_guards[i].every != guards.every ||
                      g_guards[i].before_callback != guards.before_callback))
    i++;
  if (i == kept && kept < kGuardSlots) {
    g_guards[i] = guards;
    g_guards_kept.store(kept + 1, std::memory_order_release);
  }
  g_guards_busy.clear(std::memory_order_release);
  return i < kGuardSlots ? i : -1;
}

// The index of the guards named at `index`. The first guards kept are those of light C
// functions, which have no upvalue (LUA_TNONE) and so none that code could rewrite.
lua_Integer GuardIndexAt(lua_State* L, int index) {
  int isnum = 1;
  lua_Integer i = lua_type(L, index) == LUA_TNONE ? 0 : lua_tointegerx(L, index, &isnum);
  if (!isnum || i < 0 || i >= g_guards_kept.load(std::memory_order_acquire))
    luaL_error(L, "pattern function without its guards");
  return i;
}

const PatternGuards* GuardsAt(lua_State* L, int index) { return &g_guards[GuardIndexAt(L, index)]; }

const PatternGuards* Guards(lua_State* L) { return GuardsAt(L, lua_upvalueindex(1)); }

// The 1-based start of a find or match: init, counted from the end when negative, at least 1.
lua_Integer StartOf(lua_Integer init, size_t length) {
  if (init > 0) return init;
  if (init == 0 || 0u - static_cast<lua_Unsigned>(init) > length) return 1;
  return static_cast<lua_Integer>(length) + init + 1;
}

bool HasSpecials(const char* p, size_t length) {
  for (size_t i = 0; i < length; i++) {
    switch (p[i]) {
      case '^': case '$': case '*': case '+': case '?':
      case '.': case '(': case '[': case kEscape: case '-':
        return true;
      default:
        break;
    }
  }
  return false;
}

const char* FindPlain(const char* s, size_t length, const char* p, size_t p_length) {
  if (p_length == 0) return s;
  if (p_length > length) return nullptr;
  const char* last = s + (length - p_length);
  while (s <= last) {
    const char* at = static_cast<const char*>(std::memchr(s, *p, static_cast<size_t>(last - s) + 1));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, p + 1, p_length - 1) == 0) return at;
    s = at + 1;
  }
  return nullptr;
}

// find (with the positions first) or match of p in s from start, by the pattern language.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int MatchFrom(lua_State* L, bool find, const char* s, size_t length, const char* start,
              const char* p, size_t p_length) {
  bool anchored = p_length > 0 && *p == '^';
  if (anchored) p++, p_length--;
  Matcher m;
  Prepare(m, L, Guards(L), s, length, p, p_length);
  do {
    Restart(m);
    if (const char* end = Match(m, start, p)) {
      if (!find) return PushCaptures(m, start, end);
      lua_pushinteger(L, start - s + 1);
      lua_pushinteger(L, end - s);
      return PushCaptures(m, nullptr, nullptr) + 2;
    }
  } while (start++ < m.subject_end && !anchored);
  lua_pushnil(L);
  return 1;
}

inline int FindOrMatch(lua_State* L, bool find) {
  size_t length, p_length;
  const char* s = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &p_length);
  lua_Integer init = StartOf(luaL_optinteger(L, 3, 1), length);
  if (init > static_cast<lua_Integer>(length) + 1) {
    lua_pushnil(L);
    return 1;
  }
  const char* start = s + init - 1;
  if (!find || (!lua_toboolean(L, 4) && HasSpecials(p, p_length)))
    return MatchFrom(L, find, s, length, start, p, p_length);
  const char* at = FindPlain(start, length - static_cast<size_t>(init - 1), p, p_length);
  if (!at) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, at - s + 1);
  lua_pushinteger(L, static_cast<lua_Integer>(at - s + p_length));
  return 2;
}

int Find(lua_State* L) { return FindOrMatch(L, true); }
int MatchFunction(lua_State* L) { return FindOrMatch(L, false); }

// An iteration of gmatch: where the next search starts, and where the last match ended (an
// empty match there is no new match).
struct Iteration {
  size_t next;
  ptrdiff_t last_end;  // -1 before the first match
};

// The iteration of a gmatch iterator, whose upvalues are the subject, the pattern, the
// Iteration and the guards' index. Upvalues rewritten by other code end the call with an
// error rather than let it read outside the subject.
Iteration* IterationOf(lua_State* L, size_t length) {
  auto* it = static_cast<Iteration*>(lua_touserdata(L, lua_upvalueindex(3)));
  if (!it || lua_rawlen(L, lua_upvalueindex(3)) != sizeof(Iteration) || it->next > length)
    luaL_error(L, "gmatch iterator without its state");
  return it;
}

int GmatchStep(lua_State* L) {
  size_t length, p_length;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &length);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &p_length);
  if (!s || !p) luaL_error(L, "gmatch iterator without its state");
  Iteration* it = IterationOf(L, length);
  // Errors and guards go to the thread that calls the iterator, wherever it was made.
  Matcher m;
  Prepare(m, L, GuardsAt(L, lua_upvalueindex(4)), s, length, p, p_length);
  for (const char* start = s + it->next; start <= m.subject_end; start++) {
    Restart(m);
    const char* end = Match(m, start, p);
    if (end && end - s != it->last_end) {
      it->next = static_cast<size_t>(end - s);
      it->last_end = end - s;
      return PushCaptures(m, start, end);
    }
  }
  return 0;
}

// A caret is an ordinary byte to gmatch: an anchor would stop the iteration.
int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // rewritten guards are refused here, not at the iterator's first call
  lua_Integer guards = GuardIndexAt(L, lua_upvalueindex(1));
  lua_settop(L, 2);
  Iteration* it = static_cast<Iteration*>(lua_newuserdata(L, sizeof(Iteration)));
  it->next = 0;
  it->last_end = -1;
  lua_pushinteger(L, guards);
  lua_pushcclosure(L, GmatchStep, 4);
  return 1;
}

// gsub's result so far: in `local` until it outgrows it, then in a userdata kept at `slot`.
struct Output {
  lua_State* L;
  int slot;
  char* data;
  size_t size;
  size_t capacity;
  char local[kLocalOutput];
};

void Begin(Output& out, lua_State* L) {
  out.L = L;
  lua_pushnil(L);
  out.slot = lua_gettop(L);
  out.data = out.local;
  out.size = 0;
  out.capacity = sizeof out.local;
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
void Grow(Output& out, size_t more) {
  size_t needed = out.size + more;
  if (needed < out.size) luaL_error(out.L, "string length overflow");
  size_t capacity = out.capacity * 2 > needed ? out.capacity * 2 : needed;
  char* bigger = static_cast<char*>(lua_newuserdata(out.L, capacity));
  std::memcpy(bigger, out.data, out.size);
  lua_replace(out.L, out.slot);
  out.data = bigger;
  out.capacity = capacity;
}

inline void Append(Output& out, const char* bytes, size_t n) {
  if (n > out.capacity - out.size) Grow(out, n);
  std::memcpy(out.data + out.size, bytes, n);
  out.size += n;
}

inline void AppendByte(Output& out, char c) {
  if (out.size == out.capacity) Grow(out, 1);
  out.data[out.size++] = c;
}

// Appends the value on top of the stack and pops it.
void AppendTop(Output& out) {
  size_t n;
  const char* text = lua_tolstring(out.L, -1, &n);
  Append(out, text, n);
  lua_pop(out.L, 1);
}

// The replacement string at argument 3 for the match from s to e: %0-%9 its captures, %% a '%'.
void AppendTemplate(Matcher& m, Output& out, const char* s, const char* e) {
  size_t length;
  const char* t = lua_tolstring(m.L, 3, &length);
  for (const char* end = t + length; t < end; t++) {
    if (*t != kEscape) {
      AppendByte(out, *t);
      continue;
    }
    char c = ++t < end ? *t : '\0';
    if (c == '0') {
      Append(out, s, static_cast<size_t>(e - s));
    } else if (c >= '1' && c <= '9') {
      PushCapture(m, c - '1', s, e);
      AppendTop(out);
    } else if (c == kEscape) {
      AppendByte(out, kEscape);
    } else {
      luaL_error(m.L, "invalid use of '%c' in replacement string", kEscape);
    }
  }
}

// The replacement for the match from s to e, by the kind of argument 3. A function's or
// table's false or nil keeps the matched text.
void AppendReplacement(Matcher& m, Output& out, const char* s, const char* e, int kind) {
  lua_State* L = m.L;
  if (kind == LUA_TFUNCTION) {
    if (m.guards->before_callback) m.guards->before_callback(L);
    lua_pushvalue(L, 3);
    lua_call(L, PushCaptures(m, s, e), 1);
  } else if (kind == LUA_TTABLE) {
    if (m.guards->before_callback) m.guards->before_callback(L);
    PushCapture(m, 0, s, e);
    lua_gettable(L, 3);
  } else {
    AppendTemplate(m, out, s, e);
    return;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    Append(out, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  } else {
    AppendTop(out);
  }
}

int Gsub(lua_State* L) {
  size_t length, p_length;
  const char* s = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &p_length);
  int kind = lua_type(L, 3);
  lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(length) + 1);
  luaL_argcheck(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                   kind == LUA_TTABLE, 3, "string/function/table expected");
  bool anchored = p_length > 0 && *p == '^';
  if (anchored) p++, p_length--;
  lua_settop(L, 4);
  Output out;
  Begin(out, L);
  Matcher m;
  Prepare(m, L, Guards(L), s, length, p, p_length);
  const char* at = s;
  const char* last_end = nullptr;  // an empty match there is no new match
  lua_Integer count = 0;
  while (count < most) {
    Restart(m);
    const char* end = Match(m, at, p);
    if (end && end != last_end) {
      count++;
      AppendReplacement(m, out, at, end, kind);
      at = last_end = end;
    } else if (at < m.subject_end) {
      AppendByte(out, *at++);
    } else {
      break;
    }
    if (anchored) break;
  }
  Append(out, at, static_cast<size_t>(m.subject_end - at));
  lua_pushlstring(L, out.data, out.size);
  lua_pushinteger(L, count);
  return 2;
}

}  // namespace

void OpenPatterns(lua_State* L, int string_table_index, const PatternGuards& guards) {
  int table = lua_absindex(L, string_table_index);
  int index = KeepGuards(guards);
  if (index < 0) luaL_error(L, "more than %d different pattern guards", kGuardSlots);
  const luaL_Reg functions[] = {
      {"find", Find}, {"match", MatchFunction}, {"gmatch", Gmatch}, {"gsub", Gsub}};
  for (const luaL_Reg& f : functions) {
    if (index == 0) {
      lua_pushcfunction(L, f.func);  // no upvalue, no allocation: the first guards' functions
    } else {
      lua_pushinteger(L, index);
      lua_pushcclosure(L, f.func, 1);
    }
    lua_setfield(L, table, f.name);
  }
}

}  // namespace contain
