// Strict conversion: whether a Lua value fits a PowerBuilder type as it stands, and the errors
// that name where it does not.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "bridge/strict.h"

#include "bridge/descriptor.h"

namespace strict {

namespace {

// Pushes the place's text: "gl_total", "f_add: parameter 1", "gd_grid item [3][1]".
void PushPlace(lua_State* L, const Place& p) {
  if (p.param > 0)
    lua_pushfstring(L, "%s: parameter %d", p.what, p.param);
  else
    lua_pushstring(L, p.what);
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

void CheckInteger(lua_State* L, const Place& p, pbuint type, int pos, lua_Integer lo,
                  lua_Integer hi) {
  int isnum = 0;
  lua_Integer v = lua_type(L, pos) == LUA_TNUMBER ? lua_tointegerx(L, pos, &isnum) : 0;
  if (!isnum || v < lo || v > hi) RaiseMismatch(L, p, ExpectedName(type), pos);
}

void CheckType(lua_State* L, const Place& p, pbuint type, int pos, int luaType) {
  if (lua_type(L, pos) != luaType) RaiseMismatch(L, p, ExpectedName(type), pos);
}

// A decimal takes a number or a text that Lua reads as one.
void CheckDecimal(lua_State* L, const Place& p, int pos) {
  int t = lua_type(L, pos);
  if (t == LUA_TNUMBER) return;
  if (t == LUA_TSTRING && lua_stringtonumber(L, lua_tostring(L, pos)) != 0) {
    lua_settop(L, -2);
    return;
  }
  RaiseMismatch(L, p, ExpectedName(pbvalue_dec), pos);
}

void CheckMoment(lua_State* L, const Place& p, pbuint type, int pos) {
  if (lua_type(L, pos) != LUA_TSTRING || !IsMomentText(type, lua_tostring(L, pos)))
    RaiseMismatch(L, p, ExpectedName(type), pos);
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
  lua_error(L);
  std::abort();  // lua_error does not return
}

void RaiseMismatch(lua_State* L, const Place& p, const char* expected, int pos) {
  pos = lua_absindex(L, pos);
  PushGot(L, pos);
  RaiseAt(L, p, "expects %s, got %s", expected, lua_tostring(L, -1));
}

const char* ExpectedName(pbuint type) {
  switch (type) {
    case pbvalue_int: return "an int";
    case pbvalue_long: return "a long";
    case pbvalue_real: return "a real";
    case pbvalue_double: return "a double";
    case pbvalue_dec: return "a decimal";
    case pbvalue_string: return "a string";
    case pbvalue_boolean: return "a boolean";
    case pbvalue_any: return "an any";
    case pbvalue_uint: return "a uint";
    case pbvalue_ulong: return "a ulong";
    case pbvalue_blob: return "a blob";
    case pbvalue_date: return "a date ('YYYY-MM-DD')";
    case pbvalue_time: return "a time ('HH:MM:SS')";
    case pbvalue_datetime: return "a datetime ('YYYY-MM-DD HH:MM:SS')";
    case pbvalue_char: return "a char (a character code)";
    case pbvalue_longlong: return "a longlong";
    case pbvalue_byte: return "a byte";
    case kEnumCheck: return "an enumerated value";
    default: return "a value";
  }
}

void CheckFits(lua_State* L, const Place& p, pbuint type, int pos) {
  if (lua_isnoneornil(L, pos)) return;
  switch (type) {
    case pbvalue_int: return CheckInteger(L, p, type, pos, INT16_MIN, INT16_MAX);
    case pbvalue_uint: case pbvalue_char: return CheckInteger(L, p, type, pos, 0, UINT16_MAX);
    case pbvalue_long: case kEnumCheck:
      return CheckInteger(L, p, type, pos, INT32_MIN, INT32_MAX);
    case pbvalue_ulong: return CheckInteger(L, p, type, pos, 0, UINT32_MAX);
    case pbvalue_longlong: return CheckInteger(L, p, type, pos, INT64_MIN, INT64_MAX);
    case pbvalue_byte: return CheckInteger(L, p, type, pos, 0, UINT8_MAX);
    case pbvalue_real: case pbvalue_double: return CheckType(L, p, type, pos, LUA_TNUMBER);
    case pbvalue_string: case pbvalue_blob: return CheckType(L, p, type, pos, LUA_TSTRING);
    case pbvalue_boolean: return CheckType(L, p, type, pos, LUA_TBOOLEAN);
    case pbvalue_dec: return CheckDecimal(L, p, pos);
    case pbvalue_date: case pbvalue_time: case pbvalue_datetime:
      return CheckMoment(L, p, type, pos);
    default: return;  // any, and the codes that store nothing
  }
}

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
      lua_settop(L, -2);
      return handle;
    }
    default:
      return false;
  }
}

}  // namespace strict
