// One n_lua method call as a handler sees it: the Lua state, the session, the arguments read
// once in declaration order, and the writes of its ref arguments.
#ifndef MOONBRIDGE_NLUA_CALL_H
#define MOONBRIDGE_NLUA_CALL_H

#include <lua.hpp>

#include "bridge/text.h"
#include "host/pbni.h"

namespace nlua {

// The result of a call that cannot be carried out safely, or whose Lua operation failed.
const pblong kFail = -1;

enum class ArgType : unsigned char { None, Long, Boolean, Double, String, Object };

struct Param {
  ArgType type;
  bool ref;       // written back by the method, not read
  bool nullable;  // a null value is passed on to the handler
};

const int kMaxParams = 2;

struct Signature {
  bool boolean_result;
  int count;
  Param params[kMaxParams];
};

struct Arg {
  bool null;
  union {
    pblong l;
    pbboolean b;
    pbdouble d;
    const char* s;
    pbobject o;
  };
};

struct Call {
  // The arguments are left unset: the dispatch reads each one that the method's declaration
  // reads before its handler runs, and a handler looks at no other.
  Call(lua_State* state, IPB_Session* s, PBCallInfo* info) : L(state), session(s), ci(info) {}

  lua_State* L;
  IPB_Session* session;
  PBCallInfo* ci;
  Arg args[kMaxParams];
  text::FromHost texts[kMaxParams];  // Lua's form of the string arguments

  pblong Long(int i) const { return args[i].l; }
  bool Bool(int i) const { return args[i].b != 0; }
  pbdouble Double(int i) const { return args[i].d; }
  const char* String(int i) const { return args[i].s; }
  pbobject Object(int i) const { return args[i].o; }
  bool IsNull(int i) const { return args[i].null; }

  IPB_Value* Ref(int i) const { return ci->pArgs->GetAt(static_cast<pbint>(i)); }
};

}  // namespace nlua

#endif
