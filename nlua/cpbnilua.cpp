#include "nlua/cpbnilua.h"

#include <new>

#include "contain/contain.h"
#include "nlua/method_table.h"
#include "nlua/protect.h"

namespace {

// Opens the standard libraries, containment and pbcall; run protected, as all allocate.
int SetUpState(lua_State* L) {
  luaL_openlibs(L);
  contain::Open(L);
  RegisterPbCall(L);
  return 0;
}

// The argument at i of method M, read as its declaration says, decided at compile time. False
// when an argument without which the call cannot be carried out is null.
template <int M, int I>
bool ReadArg(nlua::Call& c) {
  constexpr nlua::Signature sig = nlua::kSignatures.at[M];
  if constexpr (I >= sig.count || sig.params[I].ref) {
    return true;
  } else {
    constexpr nlua::Param p = sig.params[I];
    IPB_Value* v = c.ci->pArgs->GetAt(static_cast<pbint>(I));
    nlua::Arg& a = c.args[I];
    a.null = v == nullptr || v->IsNull() != 0;
    if (a.null) return p.nullable;
    if constexpr (p.type == nlua::ArgType::Long) {
      a.l = v->GetLong();
    } else if constexpr (p.type == nlua::ArgType::Boolean) {
      a.b = v->GetBool();
    } else if constexpr (p.type == nlua::ArgType::Double) {
      a.d = v->GetDouble();
    } else if constexpr (p.type == nlua::ArgType::Object) {
      a.o = v->GetObject();
    } else if constexpr (p.type == nlua::ArgType::String) {
      pbstring handle = v->GetString();
      c.texts[I].take(handle ? c.session->GetString(handle) : nullptr);
      if (!c.texts[I].ok()) return false;  // memory for Lua's form: the call fails
      a.s = c.texts[I].c_str();
      a.null = a.s == nullptr;
      if (a.null) return p.nullable;
    }
    return true;
  }
}

static_assert(nlua::kMaxParams == 2, "ReadArg is instantiated for two parameters");

// One method's whole call: its arguments in declaration order, its handler, its result stored
// as a boolean or a long.
template <int M>
void RunMethod(nlua::Call& c) {
  pblong result = ReadArg<M, 0>(c) && ReadArg<M, 1>(c) ? nlua::kMethodTable[M].handler(c)
                                                         : nlua::kFail;
  if constexpr (nlua::kSignatures.at[M].boolean_result)
    c.ci->returnValue->SetBool(result > 0 ? 1 : 0);
  else
    c.ci->returnValue->SetLong(result);
}

// Method number to its runner by a tree of compares over [Lo, Hi), every runner inlined at a
// leaf. A table of runner pointers would be one indirect call whose target changes with every
// method the host calls in turn (a push, then a pop), and that mispredicts; these compares are
// branches that the processor learns.
template <int Lo, int Hi>
inline void Dispatch(pbmethodID mid, nlua::Call& c) {
  if constexpr (Hi - Lo == 1) {
    RunMethod<Lo>(c);
  } else {
    constexpr int Mid = (Lo + Hi) / 2;
    if (mid < Mid)
      Dispatch<Lo, Mid>(mid, c);
    else
      Dispatch<Mid, Hi>(mid, c);
  }
}

}  // namespace

CPbniLua* CPbniLua::Create(IPB_Session* session, pbobject) {
  CPbniLua* self = new (std::nothrow) CPbniLua(session);
  if (self != nullptr && !self->Open()) {
    delete self;
    self = nullptr;
  }
  return self;
}

CPbniLua::CPbniLua(IPB_Session* session) { sessions_.remember(session); }

bool CPbniLua::Open() {
  L_ = luaL_newstate();
  if (L_ == nullptr) return false;
  SessionRegistry::install(L_, &sessions_);
  return nlua::CallProtected(L_, SetUpState);
}

CPbniLua::~CPbniLua() {
  if (L_ != nullptr) lua_close(L_);
}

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
  if (!sessions_.knows(session)) sessions_.remember(session);
  nlua::Call c(L_, session, ci);
  // The first call in progress is the application's run: everything it causes, until it
  // returns. Without limits in force it costs the mark of where the C stack stood.
  // A call inside it runs its Lua code on the main thread, whichever thread called the
  // application: the guard stops that thread when memory runs out, and a limit that tripped
  // meanwhile stops the calling thread at its next instruction as well.
  bool outermost = depth_++ == 0;
  lua_State* was = nullptr;
  if (outermost)
    sessions_.guard.EnterOutermost(L_, &c);
  else
    was = sessions_.guard.Running(L_);
  Dispatch<0, nlua::kMethodCount>(mid, c);
  if (outermost) {
    sessions_.guard.LeaveOutermost(L_);
  } else {
    sessions_.guard.Running(was);
    if (was != nullptr && sessions_.guard.Tripped()) sessions_.guard.Fit(was);
  }
  if (--depth_ == 0 && destroyed_) delete this;
  return PBX_OK;
}
