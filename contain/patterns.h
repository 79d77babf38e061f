// The string library's pattern functions (find, match, gmatch, gsub) as the extension's own:
// the results and error messages of Lua 5.3's, but a match checks in with its guards at a
// fixed interval of steps, so that a limit stops a match in progress, and gsub keeps its
// result in a Lua-managed buffer rather than on the C stack.
//
// C stack: the matcher nests at most 200 levels, where Lua 5.3's raises "pattern too complex"
// too (a few hundred bytes a level); gsub holds at most 256 bytes of its result in its frame,
// so that replacement callbacks nested in each other take about a kilobyte a level.
#ifndef MOONBRIDGE_CONTAIN_PATTERNS_H
#define MOONBRIDGE_CONTAIN_PATTERNS_H

#include <lua.hpp>

namespace contain {

// What a match reports to. Either may be null. Both may raise a Lua error; the error ends
// the pattern function with nothing held (its buffers are Lua values).
struct PatternGuards {
  // Called after every kPatternSteps steps of matching within one call.
  void (*every)(lua_State* L);
  // Called before gsub calls its replacement function or indexes its replacement table.
  void (*before_callback)(lua_State* L);
};

// A step is one attempt of a pattern item at one subject position, or one subject byte that
// a repetition, a balance (%b) or a back-reference scans; a test against a set ([...]) counts
// a step more for each 64 bytes of the set.
inline constexpr long kPatternSteps = 1L << 14;

// Replaces find, match, gmatch and gsub in the table at string_table_index with ours,
// reporting to guards. The process keeps each distinct pair of guards, at most 16 of them
// (any number of states may share them); beyond that OpenPatterns raises an error.
void OpenPatterns(lua_State* L, int string_table_index, const PatternGuards& guards);

}  // namespace contain

#endif
