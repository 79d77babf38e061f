#include "nlua/cpbnilua.h"

#include <new>

#include "nlua/method_table.h"
#include "nlua/protect.h"

namespace {

// Opens the standard libraries and registers pbcall; run protected, as both allocate.
int SetUpState(lua_State* L) {
  luaL_openlibs(L);
  RegisterPbCall(L);
  return 0;
}

// Reads every argument that the method reads, in declaration order. Returns false when an
// argument without which the call cannot be carried out is null.
bool ReadArgs(nlua::Call& c, const nlua::Signature& sig) {
  IPB_Arguments* args = c.ci->pArgs;
  for (int i = 0; i < sig.count; ++i) {
    const nlua::Param& p = sig.params[i];
    if (p.ref) continue;
    IPB_Value* v = args->GetAt(static_cast<pbint>(i));
    nlua::Arg& a = c.args[i];
    a.null = v == nullptr || v->IsNull() != 0;
    if (a.null) {
      if (!p.nullable) return false;
      continue;
    }
    switch (p.type) {
      case nlua::ArgType::Long: a.l = v->GetLong(); break;
      case nlua::ArgType::Boolean: a.b = v->GetBool(); break;
      case nlua::ArgType::Double: a.d = v->GetDouble(); break;
      case nlua::ArgType::Object: a.o = v->GetObject(); break;
      case nlua::ArgType::String: {
        pbstring handle = v->GetString();
        c.texts[i].take(handle ? c.session->GetString(handle) : nullptr);
        a.s = c.texts[i].c_str();
        a.null = a.s == nullptr;
        if (a.null && !p.nullable) return false;
        break;
      }
      case nlua::ArgType::None: break;
    }
  }
  return true;
}

void StoreResult(PBCallInfo* ci, const nlua::Signature& sig, pblong result) {
  if (sig.boolean_result)
    ci->returnValue->SetBool(result > 0 ? 1 : 0);
  else
    ci->returnValue->SetLong(result);
}

}  // namespace

CPbniLua* CPbniLua::Create(IPB_Session* session, pbobject obj) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  if (!nlua::CallProtected(L, SetUpState)) {
    lua_close(L);
    return nullptr;
  }
  CPbniLua* self = new (std::nothrow) CPbniLua(session, obj, L);
  if (self == nullptr) lua_close(L);
  return self;
}

CPbniLua::CPbniLua(IPB_Session* session, pbobject obj, lua_State* L)
    : session_(session), object_(obj), L_(L) {
  sessions_.remember(session);
  SessionRegistry::install(L_, &sessions_);
}

CPbniLua::~CPbniLua() { lua_close(L_); }

// PowerBuilder code that Lua calls may destroy this very object while its Lua code runs; the
// state must outlive that code, so the outermost Invoke deletes the object on its way out.
void CPbniLua::Destroy() {
  if (depth_ > 0)
    destroyed_ = true;
  else
    delete this;
}

PBXRESULT CPbniLua::Invoke(IPB_Session* session, pbobject, pbmethodID mid, PBCallInfo* ci) {
  if (mid >= nlua::kMethodCount) return PBX_E_INVOKE_FAILURE;
  sessions_.remember(session);
  const nlua::Signature& sig = nlua::kSignatures.at[mid];
  nlua::Call c{L_, session, ci, {}};
  ++depth_;
  pblong result = ReadArgs(c, sig) ? nlua::kMethodTable[mid].handler(c) : nlua::kFail;
  StoreResult(ci, sig, result);
  if (--depth_ == 0 && destroyed_) delete this;
  return PBX_OK;
}
