-- The pbcall module that moonbridge-run finds beside the examples. n_lua's enablecall hands it
-- the PowerBuilder session; the examples pass that session as pbcall's first argument.
local M = {}

function M.session(s)
  M.s = s
end

-- Descriptors, built once and kept: a target table records its resolution.
M.system = {_pbtype = 2}

function M.userobject(name) return {_pbtype = 3, _name = name} end
function M.window(name) return {_pbtype = 4, _name = name} end

return M
