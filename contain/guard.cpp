#include "contain/guard.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "contain/contain.h"

namespace contain {

namespace {

const std::size_t kNone = static_cast<std::size_t>(-1);
const std::size_t kLargestReserve = 64 * 1024;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The tighter of two caps where 0 stands for none.
template <typename T>
T Tighter(T a, T b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

std::uint64_t OwnInstructionCap(const Run& r) {
  return r.own.instructions > 0
             ? r.instructions_at_start + static_cast<std::uint64_t>(r.own.instructions)
             : 0;
}

// A positive byte count of a limit as the address space holds it: beyond it, the most.
std::size_t Bytes(lua_Integer memory) {
  return static_cast<std::uint64_t>(memory) >= kNone ? kNone : static_cast<std::size_t>(memory);
}

std::size_t SaturatedSum(std::size_t a, std::size_t b) { return b > kNone - a ? kNone : a + b; }

std::size_t ReserveBelow(lua_Integer memory) {
  std::size_t m = Bytes(memory);
  return m / 8 < kLargestReserve ? m / 8 : kLargestReserve;
}

double OwnDeadline(const Run& r) { return r.own.seconds > 0 ? r.started + r.own.seconds : 0; }

}  // namespace

Guard::~Guard() = default;

// ---- Memory ---------------------------------------------------------------------------------

// Lua's count is every byte that its allocator has handed the state and not taken back, to
// the byte; from here on Allocate keeps it.
namespace {

std::size_t LuaCount(lua_State* L) {
  return static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

}  // namespace

bool Guard::Meter(lua_State* L) {
  if (Metered()) return true;
  if (!MakeLimited()) return false;
  LimitBook& l = *lim_;
  l.bytes = l.peak = LuaCount(L);
  l.base_alloc = lua_getallocf(L, &l.base_ud);
  lua_setallocf(L, Allocate, this);
  return true;
}

// Lua's count leaves out the blocks of the auxiliary library's string buffers, which it
// allocates past the collector: one that a buffer held when the count began is given back
// through the count without having been in it. What the state holds is never less than
// Lua's count.
void Guard::Resync(lua_State* L) {
  if (!Metered()) return;
  std::size_t lua = LuaCount(L);
  if (lim_->bytes < lua) lim_->bytes = lua;
  if (lim_->bytes > lim_->peak) lim_->peak = lim_->bytes;
}

// Once the memory limit has tripped, the reserve is open to all: raising the limit's error
// and the count hook itself need a little memory, and the script is stopped at its next
// instruction.
bool Guard::AdmitsAt(std::size_t held, std::size_t grown) const {
  bool reserve = reserve_open_ > 0 || trip_ == Trip::Memory;
  std::size_t cap = kNone;
  if (lim_->limits.memory > 0) {
    cap = Bytes(lim_->limits.memory);
    if (!reserve) cap -= lim_->reserve;
  }
  if (!reserve && top_ != nullptr && top_->memory_cap != 0 && top_->memory_cap < cap)
    cap = top_->memory_cap;
  return cap == kNone || (held <= cap && grown <= cap - held);
}

// The run whose cap the state went past: the outermost one with a cap of its own below
// what the state would hold (the state's limit is the application's run's).
void Guard::TripByMemory(std::size_t wanted) {
  Run* by = nullptr;
  for (Run* r = top_; r != nullptr; r = r->outer)
    if (r->memory_own != 0 && r->memory_own < wanted) by = r;
  if (lim_->limits.memory > 0 && SaturatedSum(wanted, lim_->reserve) > Bytes(lim_->limits.memory))
    by = outermost();
  if (by == nullptr && outermost() == nullptr) return;
  trip_ = Trip::Memory;
  capped_ = true;
  HookNext();
  lim_->tripped_by = by != nullptr ? by : outermost();
  lim_->trip_figure = by != nullptr && by != outermost() ? by->own.memory : lim_->limits.memory;
}

// Makes the hook of the thread that runs fire at its next instruction (set from inside the
// allocator: it only stores the hook).
void Guard::HookNext() {
  lua_State* T = lim_->running;
  if (T == nullptr) return;
  ChargeCountdown(T);
  lua_sethook(T, Hook, lua_gethookmask(T) | LUA_MASKCOUNT, 1);
}

// Lua asks again after an emergency collection when a request fails; only when that second
// request fails too has the state gone past its limit. Shrinking never fails.
void* Guard::Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  Guard* g = static_cast<Guard*>(ud);
  std::size_t old = ptr != nullptr ? osize : 0;
  if (g->capped_ && nsize > old && !g->Grant(ptr, old, nsize)) return nullptr;
  LimitBook& l = *g->lim_;
  void* block = l.base_alloc(l.base_ud, ptr, osize, nsize);
  if (block != nullptr || nsize == 0) {
    if (nsize >= old)
      l.bytes += nsize - old;
    else
      l.bytes = l.bytes > old - nsize ? l.bytes - (old - nsize) : 0;  // Resync
    if (l.bytes > l.peak) l.peak = l.bytes;
  }
  return block;
}

// Whether a request for more may go to the allocator under the caps in force. A first refusal
// is pending until Lua asks again (after its emergency collection) or, for the requests that
// Lua makes once (a string buffer's), until Settle decides it at the next instruction or where
// the error is caught.
bool Guard::Grant(const void* ptr, std::size_t old, std::size_t nsize) {
  LimitBook& l = *lim_;
  bool retry = l.refused && l.refused_ptr == ptr && l.refused_size == nsize;
  if (Admits(nsize - old)) {
    if (retry) l.pending = 0;
    l.refused = false;
    return true;
  }
  l.refused = !retry;
  l.refused_ptr = ptr;
  l.refused_size = nsize;
  if (retry) {
    l.pending = 0;
    TripByMemory(lim_->bytes + (nsize - old));
  } else {
    l.pending = nsize - old;
    l.pending_held = lim_->bytes;
    HookNext();
  }
  return false;
}

namespace {

int CollectAll(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

// The request is judged as Lua's emergency collection would have met it: what the state held
// then, less what a full collection frees now (blocks given back meanwhile, such as the
// refused buffer itself, were not garbage then). A finalizer's error in the collection is
// dropped: the script's error is already under way.
void Guard::SettleRefusal(lua_State* L) {
  std::size_t grown = lim_->pending, held = lim_->pending_held;
  lim_->pending = 0;
  if (trip_ != Trip::None || !lua_checkstack(L, 2)) return;
  std::size_t before = lim_->bytes;
  lua_pushcfunction(L, CollectAll);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) lua_pop(L, 1);
  std::size_t freed = before > lim_->bytes ? before - lim_->bytes : 0;
  held = held > freed ? held - freed : 0;
  if (!AdmitsAt(held, grown)) TripByMemory(held + grown);
}

// ---- Limits ---------------------------------------------------------------------------------

bool Guard::MakeLimited() {
  if (lim_ == nullptr) lim_.reset(new (std::nothrow) LimitBook);
  return lim_ != nullptr;
}

const Limits& Guard::limits() const {
  static const Limits kNone;
  return lim_ != nullptr ? lim_->limits : kNone;
}

bool Guard::SetLimits(lua_State* L, const Limits& limits) {
  if (lim_ == nullptr && !limits.Any()) return true;
  if (!MakeLimited() || (limits.memory > 0 && !Meter(L))) return false;
  if (lim_->limits.watch != LUA_NOREF) {
    if (outermost() != nullptr && outermost()->own.watch == lim_->limits.watch)
      lim_->stale_watch = lim_->limits.watch;  // the run in progress still calls it
    else
      luaL_unref(L, LUA_REGISTRYINDEX, lim_->limits.watch);
  }
  lim_->limits = limits;
  has_limits_ = limits.Any();
  lim_->reserve = ReserveBelow(limits.memory);
  Recap();
  return true;
}

bool Guard::Admissible(lua_Integer memory) const {
  return Bytes(memory) - ReserveBelow(memory) > bytes();
}

void Guard::Recompute(Run& r) {
  const Run* o = r.outer;
  r.limited = r.own.Any() || (o != nullptr && o->limited);
  r.deadline = Tighter(OwnDeadline(r), o != nullptr ? o->deadline : 0.0);
  r.timed = r.deadline != 0 || r.own.watch != LUA_NOREF || (o != nullptr && o->timed);
  r.instruction_cap = Tighter(OwnInstructionCap(r), o != nullptr ? o->instruction_cap : 0);
  r.memory_own = r.own.memory > 0 ? SaturatedSum(bytes(), Bytes(r.own.memory)) : 0;
  r.memory_cap = Tighter(r.memory_own, o != nullptr ? o->memory_cap : 0);
  r.next_watch = r.started + r.own.every;
}

// ---- Runs -----------------------------------------------------------------------------------

void Guard::EnterLimited(lua_State* L) {
  Run& run = lim_->run;
  run.own = lim_->limits;
  run.own.memory = 0;  // the state's memory limit is the allocator's, at all times
  run.outer = nullptr;
  run.instructions_at_start = lim_->instructions;
  bool timed = lim_->limits.seconds > 0 || lim_->limits.watch != LUA_NOREF;
  run.started = timed ? Now() : 0;
  in_limited_run_ = true;
  Running(L);
  Recompute(run);
  run.limited = true;  // the state's memory limit included
  top_ = &run;
  Recap();
  Fit(L);
}

void Guard::LeaveLimited(lua_State* L) {
  top_ = nullptr;
  in_limited_run_ = false;
  ClearTrip(L);
  Running(nullptr);
  if (lim_->stale_watch != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, lim_->stale_watch);
    lim_->stale_watch = LUA_NOREF;
  }
  Fit(L);
}

bool Guard::Enter(lua_State* T, Run& run, const Limits& own) {
  if (!MakeLimited() || (own.memory > 0 && !Meter(T))) return false;
  run.own = own;
  run.outer = top_;
  run.instructions_at_start = lim_->instructions;
  run.started = Now();
  Recompute(run);
  top_ = &run;
  Recap();
  run.was_running = Running(T);
  if (run.limited) Fit(T);
  return true;
}

bool Guard::Leave(lua_State* T, Run& run) {
  Settle(T);
  top_ = run.outer;
  Recap();
  Running(run.was_running);
  bool mine = trip_ != Trip::None && lim_->tripped_by == &run;
  if (mine) {
    PushTripReserved(T);
    ClearTrip(T);
  }
  if (run.limited) Fit(T);
  return mine;
}

void Guard::ClearTrip(lua_State* L) {
  trip_ = Trip::None;
  Recap();
  lim_->tripped_by = nullptr;
  lim_->refused = false;
  lim_->pending = 0;
  lim_->hook_error = nullptr;
  if (lim_->trip_error != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, lim_->trip_error);
    lim_->trip_error = LUA_NOREF;
  }
}

void Guard::TripOn(lua_State*, Trip kind, Run* by) {
  trip_ = kind;
  lim_->tripped_by = by;
  if (kind == Trip::Seconds) lim_->trip_seconds = by->own.seconds;
  if (kind == Trip::Instructions) lim_->trip_figure = by->own.instructions;
}

void Guard::PushTrip(lua_State* L) {
  char text[64];
  switch (trip_) {
    case Trip::Seconds:
      std::snprintf(text, sizeof text, "time limit of %.14g s exceeded", lim_->trip_seconds);
      lua_pushstring(L, text);
      break;
    case Trip::Instructions:
      lua_pushfstring(L, "instruction limit of %I exceeded", lim_->trip_figure);
      break;
    case Trip::Memory:
      lua_pushfstring(L, "memory limit of %I bytes exceeded", lim_->trip_figure);
      break;
    case Trip::Interrupted:
      lua_pushliteral(L, "interrupted");
      break;
    case Trip::WatchError:
      lua_rawgeti(L, LUA_REGISTRYINDEX, lim_->trip_error);
      break;
    case Trip::None:
      lua_pushnil(L);
      break;
  }
}

namespace {

int PushTripBody(lua_State* L) {
  Guard::Of(L)->PushTrip(L);
  return 1;
}

}  // namespace

void Guard::PushTripReserved(lua_State* L) {
  Reserve reserve(this);
  lua_pushcfunction(L, PushTripBody);
  lua_pcall(L, 0, 1, 0);  // a failure leaves memory's error, made without allocating
}

// Raises the trip on thread T and makes T's hook fire at its next instruction, so that code
// which catches the error meets it again at once.
void Guard::Raise(lua_State* T) {
  lua_sethook(T, Hook, lua_gethookmask(T) | LUA_MASKCOUNT, 1);
  DivertHandler(T);
  PushTripReserved(T);
  lua_error(T);
}

void Guard::RaiseIfTripped(lua_State* L) {
  if (trip_ != Trip::None) Raise(L);
}

// ---- Checks ---------------------------------------------------------------------------------

void Guard::CallWatches(lua_State* T, double now) {
  for (Run* r = top_; r != nullptr; r = r->outer) {
    if (r->own.watch == LUA_NOREF || now < r->next_watch) continue;
    r->next_watch = now + r->own.every;
    lua_rawgeti(T, LUA_REGISTRYINDEX, r->own.watch);
    lua_pushnumber(T, now - r->started);
    if (lua_pcall(T, 1, 1, 0) != LUA_OK) {
      lim_->trip_error = luaL_ref(T, LUA_REGISTRYINDEX);
      TripOn(T, Trip::WatchError, r);
      return;
    }
    bool stop = lua_isboolean(T, -1) && !lua_toboolean(T, -1);
    lua_pop(T, 1);
    if (stop) {
      TripOn(T, Trip::Interrupted, r);
      return;
    }
  }
}

void Guard::Check(lua_State* T) {
  if (trip_ != Trip::None) Raise(T);
  if (top_ == nullptr || !top_->limited) return;
  Run* r = top_;
  if (r->instruction_cap != 0 && lim_->instructions > r->instruction_cap) {
    Run* by = r;
    for (Run* x = r; x != nullptr; x = x->outer) {
      std::uint64_t cap = OwnInstructionCap(*x);
      if (cap != 0 && lim_->instructions > cap) by = x;
    }
    TripOn(T, Trip::Instructions, by);
    Raise(T);
  }
  if (!r->timed) return;
  double now = Now();
  if (r->deadline != 0 && now > r->deadline) {
    Run* by = r;
    for (Run* x = r; x != nullptr; x = x->outer) {
      double d = OwnDeadline(*x);
      if (d != 0 && now > d) by = x;
    }
    TripOn(T, Trip::Seconds, by);
    Raise(T);
  }
  CallWatches(T, now);
  if (trip_ != Trip::None) Raise(T);
}

void Guard::Count(lua_State* T, int step) {
  lim_->instructions += static_cast<std::uint64_t>(step);
  Check(T);
}

// ---- The count hook -------------------------------------------------------------------------

// Without limits ever, no one asks which thread runs.
lua_State* Guard::Running(lua_State* T) {
  if (lim_ == nullptr) return nullptr;
  lua_State* was = lim_->running;
  lim_->running = T;
  return was;
}

bool Guard::Counting() const {
  if (trip_ != Trip::None) return true;
  if (!Active()) return false;
  return top_->instruction_cap != 0 || top_->timed;
}

void Guard::Fit(lua_State* T) {
  int mask = 0, count = 0;
  if (Counting()) {
    mask = LUA_MASKCOUNT;
    count = trip_ != Trip::None ? 1 : kStep;
  }
  int script_mask = 0, script_count = 0;
  if (script_hooks > 0 && ScriptHookOf(T, &script_mask, &script_count)) {
    mask |= script_mask;
    if (script_count > 0) {
      mask |= LUA_MASKCOUNT;
      count = count == 0 || script_count < count ? script_count : count;
    }
  }
  lua_Hook hook = mask == 0 ? nullptr : Hook;
  // Setting a hook starts its countdown afresh, and how much of the one in progress has run
  // is not known. While a limit counts, a hook as it is stays, its countdown going on; one
  // that changes has the countdown in progress counted in full, and checked at the next
  // instruction. Without a limit the hook is set as Lua sets it.
  if (Counting() && lua_gethook(T) == hook && lua_gethookmask(T) == mask &&
      lua_gethookcount(T) == count)
    return;
  if (ChargeCountdown(T) > 1 && (mask & LUA_MASKCOUNT) != 0) count = 1;
  lua_sethook(T, hook, mask, count);
}

// A longer countdown than a step was not the guard's (the script's own, set without a limit):
// at most a step of it counts. A thread without a frame (a coroutine not yet started, the
// main thread as a run begins) ran none of it.
int Guard::ChargeCountdown(lua_State* T) {
  if (lua_gethook(T) != Hook || (lua_gethookmask(T) & LUA_MASKCOUNT) == 0 || !Counting()) return 0;
  lua_Debug ar;
  if (lua_getstack(T, 0, &ar) == 0) return 0;
  int countdown = lua_gethookcount(T) < kStep ? lua_gethookcount(T) : kStep;
  lim_->instructions += static_cast<std::uint64_t>(countdown);
  return countdown;
}

void Guard::Hook(lua_State* T, lua_Debug* ar) {
  Guard* g = Of(T);
  if (g->hook_error() == T) g->set_hook_error(nullptr);  // its last hook has ended
  if (g->lim_ != nullptr) {
    if (g->lim_->running != T) g->Running(T);
    g->Settle(T);
    g->RaiseIfTripped(T);
  }
  int step = lua_gethookcount(T);
  if (ar->event == LUA_HOOKCOUNT) {
    if (g->Active()) g->Count(T, g->Counting() ? step : 0);
    if (!g->Counting() || (step == 1 && g->trip_ == Trip::None)) g->Fit(T);  // kStep again, or none
  }
  if (g->script_hooks > 0) CallScriptHook(T, ar, step);
}

double Guard::Seconds() const {
  const Run* run = outermost();
  return run != nullptr && run->started != 0 ? Now() - run->started : 0;
}

std::uint64_t Guard::Instructions() const {
  const Run* run = outermost();
  return run != nullptr ? lim_->instructions - run->instructions_at_start : 0;
}

}  // namespace contain
