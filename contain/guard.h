// The guard of one Lua state: what it holds (every allocation counted), the limits the
// application set on it, the runs in progress, and the C stack that its Lua work may use.
//
// A run is an n_lua call from the application that finds no other in progress on the object,
// together with everything it causes (Lua -> application -> Lua included); `moonbridge.run`
// opens a run inside it with limits of its own. The tighter of all the runs in progress
// always holds. Memory is checked by the allocator; instructions, time and the watch by a
// count hook (every kStep instructions, on every thread that runs Lua while a run with any of
// them is in progress), and by the long library calls. Everything runs on the thread that
// called into the extension: the guard starts no thread and takes no lock. Once a limit is
// exceeded the run is tripped: the hook fires at every instruction and
// raises again, so no pcall, coroutine or error handler gets past it, until the run that the
// limit belongs to ends.
//
// The guard lives in the record that the state's extra space leads to (SessionRegistry, which
// defines Guard::Of). Until something needs the count of what the state holds (a memory
// limit, moonbridge.usage, an object pinned by the bridge), the state allocates through Lua's
// own allocator untouched; Meter then wraps it, starting the count from Lua's own, which is
// exactly what the state holds at that moment.
#ifndef MOONBRIDGE_CONTAIN_GUARD_H
#define MOONBRIDGE_CONTAIN_GUARD_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace contain {

// Limits of a run, as asked; 0 (or LUA_NOREF) for none.
struct Limits {
  double seconds = 0;
  lua_Integer instructions = 0;
  lua_Integer memory = 0;   // state: bytes the state holds; moonbridge.run: bytes it may add
  int watch = LUA_NOREF;    // registry reference to the watch function
  double every = 0.1;       // seconds between calls of the watch

  bool Any() const { return seconds > 0 || instructions > 0 || memory > 0 || watch != LUA_NOREF; }
};

// One run in progress: the application's (kept in the guard) or one of moonbridge.run (in the
// C frame of that call).
struct Run {
  Limits own;
  Run* outer = nullptr;
  double started = 0;
  std::uint64_t instructions_at_start = 0;
  bool limited = false;           // it, or a run it is inside, has a limit
  bool timed = false;             // a deadline or a watch is in force
  double deadline = 0;            // effective: own and outer ones; 0 for none
  std::uint64_t instruction_cap = 0;
  std::size_t memory_own = 0;     // absolute bytes of its own memory limit; 0 for none
  std::size_t memory_cap = 0;     // effective, absolute; 0 for none
  double next_watch = 0;
  lua_State* was_running = nullptr;  // moonbridge.run: the thread running when it began
};

enum class Trip : unsigned char { None, Seconds, Instructions, Memory, Interrupted, WatchError };

class Guard {
 public:
  // Instructions between two checks of a limit.
  static const int kStep = 1000;

  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Destroy it only after lua_close, and after whatever gives memory back through the state's
  // allocator: once metered, the state allocates through it to the end.
  ~Guard();
  // The guard of the state that thread L belongs to.
  static inline Guard* Of(lua_State* L);
  // --- The state's limits ---
  const Limits& limits() const;
  // Replaces the state's limits; the memory limit holds from now on. Releases the watch
  // reference of the limits replaced.
  // False when memory for the application's run or the count cannot be had (nothing is
  // changed then).
  bool SetLimits(lua_State* L, const Limits& limits);
  // Whether a memory limit leaves room above what the state holds and the reserve below it
  // (metered).
  bool Admissible(lua_Integer memory) const;

  // --- Runs ---
  // The application's run (the first n_lua call in progress), whose C stack starts at the
  // address `base`. Without limits in force it costs the mark of where the stack stood.
  void EnterOutermost(lua_State* L, const void* base) {
    stack_base_ = static_cast<const char*>(base);
    if (has_limits_) EnterLimited(L);
  }
  void LeaveOutermost(lua_State* L) {
    stack_base_ = nullptr;
    if (in_limited_run_) LeaveLimited(L);
  }
  // Opens a run inside the current one, on thread T, with its own limits; false (nothing
  // opened) when memory for the limits' bookkeeping cannot be had.
  bool Enter(lua_State* T, Run& run, const Limits& own);
  // Closes it; true when the run itself was what tripped (its trip is then cleared, its
  // message pushed on T), false when nothing tripped or an outer run did.
  bool Leave(lua_State* T, Run& run);
  bool Tripped() const { return trip_ != Trip::None; }
  // Whether a limit is in force now.
  bool Limited() const { return Active(); }
  // Pushes the error value of the trip in force (its message, or the watch's error).
  void PushTrip(lua_State* L);
  // PushTrip with the memory reserve open, in a protected call, so that the reserve closes
  // whatever happens: when even the reserve cannot hold the message, memory's error stands in
  // for it. Raises nothing; needs one free slot.
  void PushTripReserved(lua_State* L);
  // Raises the trip in force, if any.
  void RaiseIfTripped(lua_State* L);
  // Checks the limits of the runs in progress now (time, trips); raises when one is exceeded.
  // The long library calls call it.
  void Check(lua_State* L);
  // Decides a request for memory that the caps refused with no collection behind it (a string
  // buffer grows through the allocator alone): after a full collection (protected; needs two
  // free stack slots) it trips the memory limit when there is still no room for it. Raises
  // nothing; the callers raise the trip. Costs a test when there is none.
  void Settle(lua_State* L) {
    if (lim_ != nullptr && lim_->pending != 0) SettleRefusal(L);
  }

  // --- The count hook, per thread ---
  // Sets on thread T the hook that the runs in progress and the script's own hook need.
  void Fit(lua_State* T);
  // A script's hook or message handler that runs, while a limit is in force, on a helper
  // thread of its own (the thread it was called for has hooks off): while it runs, the debug
  // functions answer for `hooked` past the helper's own frames.
  struct HookedCall {
    lua_State* helper;
    lua_State* hooked;
    HookedCall* outer;
  };
  // The hooked calls in progress, innermost first; kept in the limits' block, since only a
  // limit puts a hook on a helper.
  HookedCall* hooked_calls() const { return lim_ != nullptr ? lim_->hooked_calls : nullptr; }
  void set_hooked_calls(HookedCall* c) {
    if (lim_ != nullptr) lim_->hooked_calls = c;
  }
  // The thread whose hook passed on an error of the script's hook, until that thread's next
  // hook event: a message handler called for that error runs with hooks off on it.
  lua_State* hook_error() const { return lim_ != nullptr ? lim_->hook_error : nullptr; }
  void set_hook_error(lua_State* T) {
    if (lim_ != nullptr) lim_->hook_error = T;
  }
  int script_hooks = 0;  // live threads with a hook the script set (debug.sethook)
  bool libraries_sought = false;  // Lua's table of loaded C libraries (internals.cpp)
  // The thread that runs Lua code now, as the resumes and the hook see it; returns the one
  // it replaces.
  lua_State* Running(lua_State* T);

  // --- Memory ---
  // Counts from now on every byte that the state holds, wrapping its allocator the first
  // time; false when memory for the count cannot be had (nothing is changed then).
  bool Meter(lua_State* L);
  // Brings the count up to Lua's own where it fell below it (see guard.cpp).
  void Resync(lua_State* L);
  // What the state holds, and the most it has held since Meter first ran; 0 before.
  std::size_t bytes() const { return Metered() ? lim_->bytes : 0; }
  std::size_t peak() const { return Metered() ? lim_->peak : 0; }
  // While open, allocations may reach the state's memory limit itself: the reserve below it
  // is kept for this extension's own work (loading a chunk, making a limit's message).
  struct Reserve {
    explicit Reserve(Guard* g) : g_(g) { ++g_->reserve_open_; }
    ~Reserve() { --g_->reserve_open_; }
    Guard* g_;
  };

  // --- Time and instructions of the current run ---
  double Seconds() const;
  std::uint64_t Instructions() const;

  // --- C stack ---
  // False when the Lua work in progress has used the C stack that it may use.
  bool StackLeft() const {
    if (stack_base_ == nullptr) return true;
    char probe;
    const char* here = &probe;
    return here > stack_base_ || static_cast<std::size_t>(stack_base_ - here) < StackBudget();
  }
  // The allowed use of the C stack from where the application entered the extension.
  static constexpr std::size_t StackBudget() { return 48 * 1024 * sizeof(void*); }

 private:
  void EnterLimited(lua_State* L);
  void LeaveLimited(lua_State* L);
  static void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);
  static void Hook(lua_State* T, lua_Debug* ar);
  void Count(lua_State* T, int step);
  // Whether `grown` more bytes fit under the caps in force when the state holds `held`.
  bool AdmitsAt(std::size_t held, std::size_t grown) const;
  bool Admits(std::size_t grown) const { return AdmitsAt(lim_->bytes, grown); }
  bool Grant(const void* ptr, std::size_t old, std::size_t nsize);
  // Whether any cap on memory is in force: without one, allocation only counts.
  bool Capped() const { return capped_; }
  void Recap() {
    capped_ = (lim_ != nullptr && lim_->limits.memory > 0) || trip_ == Trip::Memory ||
              (top_ != nullptr && top_->memory_cap != 0);
  }
  void TripOn(lua_State* T, Trip kind, Run* by);
  void TripByMemory(std::size_t wanted);
  void HookNext();
  // Counts in full the countdown in progress of the guard's count hook on T, which setting a
  // hook on T would lose; returns it (0 when none is counting).
  int ChargeCountdown(lua_State* T);
  void SettleRefusal(lua_State* L);
  void Raise(lua_State* T);
  void Recompute(Run& run);
  void CallWatches(lua_State* T, double now);
  void ClearTrip(lua_State* L);
  bool Active() const { return top_ != nullptr && top_->limited; }
  // Whether the threads that run Lua need the count hook: an instruction or time limit, a
  // watch, or a trip.
  bool Counting() const;

  // What only limits and the count of memory need, made with the first of them (a state's
  // limits, moonbridge.run's, Meter).
  struct LimitBook {
    lua_Alloc base_alloc = nullptr;  // Lua's own, under Allocate once metered
    void* base_ud = nullptr;
    std::size_t bytes = 0, peak = 0;
    Limits limits;                   // the state's
    Run run;                         // the application's run, while it has limits
    std::size_t reserve = 0;         // bytes below the state's limit kept for Reserve
    std::uint64_t instructions = 0;  // counted by the hook, to kStep
    Run* tripped_by = nullptr;       // the run whose limit it was
    int trip_error = LUA_NOREF;      // the watch's error value
    int stale_watch = LUA_NOREF;     // a replaced watch that the run in progress still calls
    lua_Integer trip_figure = 0;     // the limit in the message
    double trip_seconds = 0;
    bool refused = false;            // the last request for more was refused, once
    std::size_t pending = 0;         // growth refused, not asked again yet (Settle)
    std::size_t pending_held = 0;    // what the state held when it was refused
    const void* refused_ptr = nullptr;
    std::size_t refused_size = 0;
    lua_State* running = nullptr;    // the thread that a memory trip stops at once
    HookedCall* hooked_calls = nullptr;  // hooked_calls()
    lua_State* hook_error = nullptr;     // hook_error()
  };
  // Makes lim_; false when it cannot be had.
  bool MakeLimited();
  bool Metered() const { return lim_ != nullptr && lim_->base_alloc != nullptr; }
  // The application's run, while one with limits is open; else null.
  Run* outermost() const { return in_limited_run_ ? &lim_->run : nullptr; }

  std::unique_ptr<LimitBook> lim_;
  Run* top_ = nullptr;              // innermost run with a limit, or null
  const char* stack_base_ = nullptr;
  int reserve_open_ = 0;
  bool has_limits_ = false;         // the state's limits: lim_->limits.Any()
  bool capped_ = false;             // Recap()
  bool in_limited_run_ = false;     // the application's run is open with limits: lim_->run
  Trip trip_ = Trip::None;
};

}  // namespace contain

// Guard::Of, which needs the record's layout.
#include "bridge/sessions.h"

#endif
