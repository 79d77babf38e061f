// The n_lua class: one row per method, in method-number order. The class description and
// Invoke's dispatch are both made from this table, so they cannot drift apart.
#ifndef MOONBRIDGE_NLUA_METHOD_TABLE_H
#define MOONBRIDGE_NLUA_METHOD_TABLE_H

#include <cstddef>

#include "nlua/call.h"
#include "nlua/handlers.h"

namespace nlua {

// For a boolean method RunMethod stores true only when the result is above 0, so a handler's kFail
// (-1) reads as false there, while a long method hands -1 to the host as it is.
typedef pblong (*Handler)(Call& call);

struct MethodRow {
  const char* declaration;  // the line of the class description, without its line feed
  Handler handler;
};

// A row's index is its method number: Invoke passes the host's number to Dispatch, which runs the
// row at that index. Inserting or moving a row renumbers those after it and shifts the indexes the
// assertions at the end rely on. The parameter names count too, since NamedValue looks for
// "value".
inline constexpr MethodRow kMethodTable[] = {
    {"function long attach(string name, window obj)", attach},
    {"function long setglobal(string name)", setglobal},
    {"function long getglobal(string name)", getglobal},
    {"function long setfield(long idx, string key)", setfield},
    {"function long getfield(long idx, string key)", getfield},
    {"function long pushnil()", pushnil},
    {"function long pushboolean(boolean value)", pushboolean},
    {"function long pushlong(long value)", pushlong},
    {"function long pushdouble(double value)", pushdouble},
    {"function long pushstring(string value)", pushstring},
    {"function long pushpowerobject(powerobject value)", pushpowerobject},
    {"function long toboolean(long idx, ref boolean value)", toboolean},
    {"function long tolong(long idx, ref long value)", tolong},
    {"function long todouble(long idx, ref double value)", todouble},
    {"function long tostring(long idx, ref string value)", tostring},
    {"function long topowerobject(long idx, ref powerobject value)", topowerobject},
    {"function boolean isboolean(long idx)", isboolean},
    {"function boolean islong(long idx)", islong},
    {"function boolean isdouble(long idx)", isdouble},
    {"function boolean isstring(long idx)", isstring},
    {"function boolean ispowerobject(long idx)", ispowerobject},
    {"function boolean isnil(long idx)", isnil},
    {"function boolean istable(long idx)", istable},
    {"function boolean isfunction(long idx)", isfunction},
    {"function long spop(long n)", spop},
    {"function long scopy(long idx)", scopy},
    {"function long sinsert(long idx)", sinsert},
    {"function long sremove(long idx)", sremove},
    {"function long sreplace(long idx)", sreplace},
    {"function long sgettop()", sgettop},
    {"function long createtable(long arr, long rec)", createtable},
    {"function long settable(long idx)", settable},
    {"function long gettable(long idx)", gettable},
    {"function long setmetatable(long idx)", setmetatable},
    {"function long nextkey(long idx)", nextkey},
    {"function long docall(long args, long results)", docall},
    {"function long dofile(string path)", dofile},
    {"function long dostring(string str)", dostring},
    {"function long enablecall(boolean pbcall)", enablecall},
};

// Invoke refuses any number from here up, and Dispatch splits the range from 0 to this count.
inline constexpr int kMethodCount = sizeof(kMethodTable) / sizeof(kMethodTable[0]);

// The parameter list and result type of a declaration line, parsed at compile time.
namespace parse {

// A string shorter than the prefix fails at its terminator, so nothing past the end is read.
constexpr bool StartsWith(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// Without a match the result points at the terminator, never null, so callers can test the
// character there.
constexpr const char* Find(const char* s, char c) {
  while (*s && *s != c) ++s;
  return s;
}

constexpr const char* SkipBlanks(const char* s) {
  while (*s == ' ') ++s;
  return s;
}

// The blank after each word makes the whole type name match. An unlisted type gives None, for
// which ReadArg sets the null flag but stores no value, so a new type needs a case in both places.
constexpr ArgType TypeNamed(const char* s) {
  return StartsWith(s, "long ")          ? ArgType::Long
         : StartsWith(s, "boolean ")     ? ArgType::Boolean
         : StartsWith(s, "double ")      ? ArgType::Double
         : StartsWith(s, "string ")      ? ArgType::String
         : StartsWith(s, "powerobject ") ? ArgType::Object
         : StartsWith(s, "window ")      ? ArgType::Object
                                         : ArgType::None;
}

// A value argument ("value") may be null: the push methods push nil for it. So may a boolean
// flag, which then reads as false. Every other argument is an index, count, name or key,
// without which the call cannot be carried out.
constexpr bool NamedValue(const char* s) {
  s = Find(s, ' ');
  // Testing the character after the name keeps a longer name, such as "values", from matching.
  return StartsWith(s, " value") && (s[6] == ',' || s[6] == ')');
}

constexpr Param ParamAt(const char* s) {
  s = SkipBlanks(s);
  bool ref = StartsWith(s, "ref ");
  if (ref) s += 4;
  ArgType type = TypeNamed(s);
  // In "ref long value" the nullable flag is set but has no effect, because ReadArg skips ref
  // parameters before looking at it.
  return Param{type, ref, NamedValue(s) || (!ref && type == ArgType::Boolean)};
}

// For "(long idx, string key)" the first pass reads Long and stops after the comma, the second
// reads String and runs to the terminator, leaving count at 2. With "()" the loop never starts. A
// parameter beyond kMaxParams would index outside the array, which stops compilation because
// kSignatures is a constant.
constexpr Signature Parse(const char* decl) {
  Signature sig{};
  sig.boolean_result = StartsWith(decl, "function boolean ");
  const char* s = Find(decl, '(') + 1;
  while (*s && *s != ')') {
    sig.params[sig.count++] = ParamAt(s);
    s = Find(s, ',');
    if (*s == ',') ++s;
    else s = Find(s, ')');
  }
  return sig;
}

}  // namespace parse

// The array is wrapped in a struct because a function cannot return a plain array.
struct MethodSignatures {
  Signature at[kMethodCount];
};

constexpr MethodSignatures ParseAll() {
  MethodSignatures all{};
  for (int i = 0; i < kMethodCount; ++i) all.at[i] = parse::Parse(kMethodTable[i].declaration);
  return all;
}

// Being a compile-time constant lets ReadArg and RunMethod choose their branches with if
// constexpr.
inline constexpr MethodSignatures kSignatures = ParseAll();

static_assert(kMethodCount == 39, "n_lua has 39 methods");
// These spot checks tie fixed rows to their parsed form, so a shifted row or a parsing change is
// likely to break the build. Row 7 is pushlong, whose value may be null; row 24 is spop, whose
// count may not.
static_assert(kSignatures.at[0].count == 2 && kSignatures.at[0].params[1].type == ArgType::Object);
static_assert(kSignatures.at[11].params[1].ref && kSignatures.at[11].params[1].type == ArgType::Boolean);
static_assert(kSignatures.at[16].boolean_result && !kSignatures.at[35].boolean_result);
static_assert(kSignatures.at[7].params[0].nullable && !kSignatures.at[24].params[0].nullable);
static_assert(kSignatures.at[38].params[0].nullable, "a null enablecall flag reads as false");

}  // namespace nlua

#endif
