// What makes a fuzzer's input replay from its file alone. Each input runs on a host and an
// n_lua object made for it, so nothing of an earlier input reaches it; and the Lua that the
// fuzzers link (scripts/build-lua-checked) takes its string-hash seed from the environment
// variable MOONBRIDGE_LUA_SEED when it is set, and then hashes pointers (light userdata,
// tables and functions as keys) alike, by no address. Table order, and with it the order of
// nextkey and of pairs, then follows from the input, not from the run: the time, the
// addresses that address-space randomisation picks, the heap that earlier inputs left.
#ifndef MOONBRIDGE_FUZZ_REPLAY_H
#define MOONBRIDGE_FUZZ_REPLAY_H

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

// The seed of every Lua state made from now on.
inline void SeedLua(uint32_t seed) {
  setenv("MOONBRIDGE_LUA_SEED", std::to_string(seed).c_str(), 1);
}

}  // namespace fuzz

#endif
