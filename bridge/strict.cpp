// Strict conversion: whether a Lua value fits a PowerBuilder type as it stands, and the errors
// that name where it does not.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "bridge/strict.h"

#include "bridge/descriptor.h"
#include "bridge/failure.h"

namespace strict {

namespace {

// Pushes the place's text: "gl_total", "f_add: parameter 1", "gd_grid item [3][1]".
void PushPlace(lua_State* L, const Place& p) {
  if (p.param > 0)
    lua_pushfstring(L, "%s: parameter %d", p.what, p.param);
  else
    lua_pushstring(L, p.what);
  // n counts the pieces that lua_concat joins: one for the text above, one for " item " and one
  // per index. For "gd_grid item [3][1]" that is 1 + 1 + 2 = 4.
  int n = 1;
  if (p.depth > 0) {
    lua_pushliteral(L, " item ");
    ++n;
  }
  for (int d = 0; d < p.depth; ++d, ++n) lua_pushfstring(L, "[%I]", p.index[d]);
  lua_concat(L, n);
}

// Pushes the Lua value at pos as an error shows it: "float 1.5", "string 'x'", "table".
void PushGot(lua_State* L, int pos) {
  const size_t kShown = 40;
  // The type tag alone decides, so the string '12' is shown as a string and the number 3.0 as a
  // float, though Lua could convert both to integers.
  switch (lua_type(L, pos)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, pos))
        lua_pushfstring(L, "integer %I", lua_tointeger(L, pos));
      else
        lua_pushfstring(L, "float %f", lua_tonumber(L, pos));
      return;
    case LUA_TSTRING: {
      size_t len = 0;
      const char* text = lua_tolstring(L, pos, &len);
      lua_pushliteral(L, "string '");
      // The cut counts bytes, not characters: 40 bytes are shown whole, 41 as the first 40 and
      // "...".
      lua_pushlstring(L, text, len > kShown ? kShown : len);
      if (len > kShown)
        lua_pushliteral(L, "...'");
      else
        lua_pushliteral(L, "'");
      lua_concat(L, 3);
      return;
    }
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, pos) ? "boolean true" : "boolean false");
      return;
    default:
      lua_pushstring(L, luaL_typename(L, pos));
  }
}

// The row whose rules a type code (kEnumCheck for an enumerated value) follows.
const Conversion* RowOf(pbuint type) {
  return type == kEnumCheck ? ConversionOfEnum() : ConversionOfType(type);
}

bool FitsInteger(lua_State* L, const Conversion& c, int pos) {
  int isnum = 0;
  lua_Integer v = lua_type(L, pos) == LUA_TNUMBER ? lua_tointegerx(L, pos, &isnum) : 0;
  return isnum && v >= c.lo && v <= c.hi;
}

// A decimal takes a number or a text that Lua reads as one.
bool FitsDecimal(lua_State* L, int pos) {
  int t = lua_type(L, pos);
  if (t == LUA_TNUMBER) return true;
  if (t == LUA_TSTRING && lua_stringtonumber(L, lua_tostring(L, pos)) != 0) {
    lua_settop(L, -2);
    return true;
  }
  return false;
}

// A real takes a number that it holds as well as it can: a finite one beyond its range would
// become an infinity.
bool FitsReal(lua_State* L, int pos) {
  if (lua_type(L, pos) != LUA_TNUMBER) return false;
  const lua_Number v = lua_tonumber(L, pos);
  return !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max();
}

bool Fits(lua_State* L, const Conversion& c, pbuint type, int pos) {
  switch (c.fit) {
    case Fit::kAnything: return true;
    case Fit::kInteger: return FitsInteger(L, c, pos);
    case Fit::kNumber: return lua_type(L, pos) == LUA_TNUMBER;
    case Fit::kReal: return FitsReal(L, pos);
    case Fit::kText: return lua_type(L, pos) == LUA_TSTRING;
    case Fit::kBoolean: return lua_type(L, pos) == LUA_TBOOLEAN;
    case Fit::kDecimal: return FitsDecimal(L, pos);
    case Fit::kMoment:
      return lua_type(L, pos) == LUA_TSTRING && IsMomentText(type, lua_tostring(L, pos));
  }
  return true;
}

}  // namespace

void RaiseAt(lua_State* L, const Place& p, const char* format, ...) {
  PushPlace(L, p);
  lua_pushliteral(L, " ");
  va_list args;
  va_start(args, format);
  lua_pushvfstring(L, format, args);
  va_end(args);
  lua_concat(L, 3);
  failure::RaiseAtLevel(L, failure::LevelAsked(L));
}

void RaiseMismatch(lua_State* L, const Place& p, const char* expected, int pos) {
  pos = lua_absindex(L, pos);
  PushGot(L, pos);
  // The description stays on the stack, which keeps its text valid while RaiseAt formats it.
  // Storing 40000 in an int gives "gl_total expects an int, got integer 40000".
  RaiseAt(L, p, "expects %s, got %s", expected, lua_tostring(L, -1));
}

const char* ExpectedName(pbuint type) { return RowOf(type)->expected; }

bool FitsType(lua_State* L, const Conversion& c, pbuint type, int pos) {
  return lua_isnoneornil(L, pos) || Fits(L, c, type, pos);
}

void CheckFits(lua_State* L, const Place& p, pbuint type, int pos) {
  const Conversion* c = RowOf(type);
  if (!FitsType(L, *c, type, pos)) RaiseMismatch(L, p, c->expected, pos);
}

// Answers whether the value has the form of an object reference: nothing, a light userdata, or a
// table whose kPbObject key holds one. Other types leave *out unset, so test the result before
// reading it.
bool ObjectOf(lua_State* L, int pos, pbobject* out) {
  switch (lua_type(L, pos)) {
    case LUA_TNONE: case LUA_TNIL:
      *out = nullptr;
      return true;
    case LUA_TLIGHTUSERDATA:  // an object only when the host handed it over as one
      *out = handed::Checked(L, static_cast<pbobject>(lua_touserdata(L, pos)));
      return true;
    case LUA_TTABLE: {
      bool handle = descriptor::PushKey(L, lua_absindex(L, pos), descriptor::kPbObject) ==
                    LUA_TLIGHTUSERDATA;
      *out = handed::Checked(L, static_cast<pbobject>(handle ? lua_touserdata(L, -1) : nullptr));
      // Drops the key's value, which had to stay on top until the handle was read from it.
      lua_settop(L, -2);
      return handle;
    }
    default:
      return false;
  }
}

}  // namespace strict
