// Long runs of n_lua method calls with arguments drawn at random from the troublesome ones
// (indices around the top and the bottom, far off, zero, the registry, upvalue pseudo-indices,
// extreme counts, chunks that fail, metamethods that raise). Whatever the order, the process
// survives, every method answers with a result it may store, and the state stays usable. The
// seeds are fixed, so a failure replays; under the sanitizers a memory fault shows at once.
// Some draws ask for allocations no machine grants (createtable of 2^31-1 slots): Lua raises its
// memory error and the method stores -1. The sanitizer preset lets its allocator answer null
// there, as a real one does, instead of aborting.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::Value;

const pblong kRegistry = -1001000;  // LUA_REGISTRYINDEX in Lua 5.3

// A small deterministic generator (xorshift), the same on every platform.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed ? seed : 1) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[next() % from.size()];
  }

 private:
  uint32_t state_;
};

const std::vector<pblong> kIndices = {1, 2, 3, -1, -2, -3, 0, 4, 7, -8, 10000, -10000,
                                      INT_MAX, INT_MIN, kRegistry, kRegistry - 1,
                                      kRegistry - 255};
const std::vector<pblong> kCounts = {0, 1, 2, 3, -1, -2, 50, INT_MAX, INT_MIN};
const std::vector<std::string> kTexts = {
    "", "x", "t", "_G", "\xC3\xA9t\xC3\xA9",
    "return 1, 'two', {}",
    "return setmetatable({}, {__index = function() error('no') end, "
    "__newindex = function() error({}) end})",
    "error('raised')", "return +", "t = {1, 2, 3} return t",
    "return setmetatable({}, {__gc = function() error('in gc') end})",
    "collectgarbage()", "return function(...) return ... end",
    "return coroutine.create(function() end)"};

Value ArgFor(Random& r, const testhost::DeclParam& p) {
  if (r.next() % 16 == 0) return Value::Null(p.type.type);  // now and then a null argument
  switch (p.type.type) {
    case pbvalue_long:
      return Value::Long(p.name == "idx" ? r.pick(kIndices) : r.pick(kCounts));
    case pbvalue_boolean: return Value::BoolBits(static_cast<pbboolean>(r.next() % 3) - 1);
    case pbvalue_double: return Value::Double(static_cast<double>(r.next() % 7) / 2);
    case pbvalue_string: return Value::String(r.pick(kTexts));
    default: return Value::NullObject();
  }
}

class StackRandom : public HostTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StackRandom, NoSequenceOfCallsBreaksTheState) {
  Random r(GetParam());
  const std::vector<testhost::Declaration>& methods = ext.methods();
  for (int step = 0; step < 4000; ++step) {
    const testhost::Declaration& m = methods[r.next() % methods.size()];
    if (m.name == "enablecall" || m.name == "dofile") continue;  // they reach outside the state
    std::vector<Value> args;
    for (const testhost::DeclParam& p : m.params) args.push_back(ArgFor(r, p));
    testhost::Result res = lua.call(m.name, args);
    ASSERT_EQ(res.status, PBX_OK) << m.line << " at step " << step;
    pblong top = lua.gettop();
    ASSERT_GE(top, 0) << m.line << " at step " << step;
    // Keep the stack from growing without bound: the runs are about order, not size.
    if (top > 200) {
      ASSERT_EQ(lua.spop(top - 10), 0);
    }
  }
  lua.spop(lua.gettop());
  EXPECT_EQ(lua.dostring("local t = {} t.x = 40 return t.x + 2"), 0);
  EXPECT_EQ(lua.tolong(-1).second, 42);
  lua.spop(1);
  EXPECT_EQ(lua.gettop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StackRandom, ::testing::Values(1u, 7u, 42u, 2024u, 90210u));

}  // namespace
