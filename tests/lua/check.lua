-- What the module's tests share. They run through moonbridge-run, which loads the shipped
-- pbcall module for them (this folder has none of its own).
local M = {}

-- Calls f, which must raise exactly `message`, positioned in the test file that called f
-- (the module's errors point at the caller's line, not at the module).
function M.raises(message, f)
  local ok, err = pcall(f)
  assert(not ok, 'no error raised; expected: ' .. message)
  local file, text = tostring(err):match('^(.-):%d+: (.*)$')
  assert(file, 'error without a position: ' .. tostring(err))
  local caller = debug.getinfo(2, 'S').short_src
  assert(file == caller, string.format('error positioned in %s, not %s: %s', file, caller, err))
  assert(text == message, string.format('error %q, expected %q', text, message))
end

return M
