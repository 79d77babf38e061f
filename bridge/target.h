// What target resolution hands to an operation, and how a resolution is recorded.
#ifndef MOONBRIDGE_BRIDGE_TARGET_H
#define MOONBRIDGE_BRIDGE_TARGET_H

#include <lua.hpp>

#include "host/pbni.h"

// Any handle may be empty; name is null when resolution read no `_name` (and the shipped build
// keeps none: it serves the trace). plain: the operation descriptor has no metatable, so that
// the operation may read its keys raw.
struct Target {
  IPB_Session* session;
  pbgroup group;
  pbclass cls;
  pbobject object;
  const char* name;
  bool plain;
};

// Records a resolution in the descriptor table at the absolute position pos: `_pbgroup` and
// `_pbclass` when not empty, then `_finished` = true. Leaves the stack as it found it.
void MarkTargetResolved(lua_State* L, int pos, pbgroup group, pbclass cls);

#endif
