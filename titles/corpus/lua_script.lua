-- Exercises the interpreter's main paths; every line printed is compared.

local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print("fib", fib(20))

-- integers, floats and their conversions
print(7 // 2, -7 // 2, 7 % -3, -7 % 3, 7.5 // 2, 2^10, 10 / 4, 3 | 5, 6 & 3, 1 << 40, ~0, 5 ~ 3)
print(math.maxinteger, math.mininteger, math.maxinteger + 1 == math.mininteger, 1e15, 1e100, -0.0, 1/3)
print(math.tointeger(3.0), math.type(1), math.type(1.0), math.type("1"), 3 == 3.0, tostring(2^63))
print(string.format("%5.2f|%-6d|%x|%g|%e|%q|%s", math.pi, 42, 255, 1e20, 12345.678, "a\nb", {} ~= nil))
print(tonumber("0x1p4"), tonumber("  10  "), tonumber("z", 36), tonumber("1e2"), tonumber("junk"))
print(math.floor(-3.5), math.ceil(-3.5), math.abs(-7), math.fmod(7, 3), math.fmod(-7.5, 2))
print(string.format("%.6f %.6f %.6f %.6f", math.sqrt(2), math.sin(1), math.exp(1), math.log(10)))
print(string.format("%.6f %.6f %.6f", math.atan(1, 2), math.cos(0.5), math.log(8, 2)))

-- strings and patterns
local s = "The quick brown fox jumps over the lazy dog"
print(#s, s:upper(), s:sub(5, 9), s:rep(2, "|"):len(), s:byte(1, 3))
print(s:find("fox"), s:find("o", 20, true), s:match("(%a+) dog"), select("#", s:byte(1, -1)))
print((s:gsub("%w+", function(w) return w:reverse() end)))
print((s:gsub("(%w)(%w*)", "%2%1ay")), s:gsub("o", "0"))
local words = {}
for w in s:gmatch("%a+") do words[#words + 1] = w:lower() end
table.sort(words)
print(table.concat(words, ","))
table.sort(words, function(a, b) return #a > #b or (#a == #b and a < b) end)
print(table.concat(words, " "))
print(string.pack("<i4 >i2 z", 100000, -2, "ab"):byte(1, -1))
print(string.unpack("<i4 >i2 z", string.pack("<i4 >i2 z", 100000, -2, "ab")))
print(utf8.char(72, 228, 8364, 128512), utf8.len("h\u{e4}\u{20ac}"), #utf8.char(128512))

-- tables, metatables and closures
local V = {}
V.__index = V
V.__add = function(a, b) return setmetatable({x = a.x + b.x, y = a.y + b.y}, V) end
V.__eq = function(a, b) return a.x == b.x and a.y == b.y end
V.__lt = function(a, b) return a.x < b.x end
V.__tostring = function(v) return "(" .. v.x .. "," .. v.y .. ")" end
local function vec(x, y) return setmetatable({x = x, y = y}, V) end
print(tostring(vec(1, 2) + vec(3, 4)), vec(1, 1) == vec(1, 1), vec(1, 5) < vec(2, 0))
local function counter()
  local n = 0
  return function(k) n = n + (k or 1); return n end
end
local c1, c2 = counter(), counter()
c1(); c1(5); c2(10)
print(c1(), c2())
local t = {}
for i = 1, 1000 do t[i] = i * i end
for i = 1, 1000, 3 do t[i] = nil end
local sum, count = 0, 0
for k, v in pairs(t) do sum = sum + v; count = count + 1 end
print(count, sum, #"" , next({}), rawlen({1, 2, 3}), select(-1, 1, 2, 3))
local big = {}
for i = 1, 5000 do big["k" .. (i * 7919 % 5000)] = i end
local n = 0
for _ in pairs(big) do n = n + 1 end
print(n, big.k0, big.k1234)

-- errors are non-local returns
print(pcall(error, "plain"))
print(pcall(error, {code = 7}))
print(select(2, pcall(function() local x = nil; return x.y end)))
print(xpcall(function() error("deep", 2) end, function(m) return "handled: " .. m end))
local function nest(k) if k == 0 then error("bottom") end return nest(k - 1) end
print(pcall(nest, 50))
print(pcall(string.rep))
print(select(2, pcall(function() return 1 + {} end)))
local ok, e = pcall(function() local t = setmetatable({}, {__index = function(_, k) error("no " .. k) end}); return t.field end)
print(ok, e)

-- coroutines
local gen = coroutine.wrap(function(a)
  for i = 1, 3 do a = coroutine.yield(a * i) end
  return "done"
end)
print(gen(2), gen(10), gen(100), gen(1000))
local co = coroutine.create(function() coroutine.yield(1); error("in coroutine") end)
print(coroutine.resume(co))
print(coroutine.resume(co))
print(coroutine.status(co), coroutine.resume(co))
local function producer()
  return coroutine.wrap(function() for i = 1, 5 do coroutine.yield(i * i) end end)
end
local acc = {}
for v in producer() do acc[#acc + 1] = v end
print(table.concat(acc, " "))

-- goto, varargs, integer for loops at the edges
local function va(...) return select("#", ...), ... end
print(va(nil, nil), va())
for i = math.maxinteger - 2, math.maxinteger do io = i end
print(io)
do
  local i = 1
  ::top::
  i = i * 3
  if i < 1000 then goto top end
  print(i)
end
print(string.format("%d %s %s", 3, 1.5, 10 // 0.0), -(0/0) ~= -(0/0))

-- the garbage collector under a little load
local keep = {}
for i = 1, 20000 do
  local x = {i, tostring(i)}
  if i % 100 == 0 then keep[#keep + 1] = x end
end
collectgarbage()
print(#keep, keep[50][2], collectgarbage("step"), collectgarbage("isrunning"))
local weak = setmetatable({}, {__mode = "k"})
weak[{}] = 1
collectgarbage()
print(next(weak))
print("ok")
