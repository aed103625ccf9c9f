/* Runs a Lua script (lua_script.lua, linked in by lua_script.S) in a state
   with the base, coroutine, table, string, maths and UTF-8 libraries, and
   prints what it prints. Lua's errors are non-local returns through
   setjmp/longjmp. */
#include <stdio.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

extern const char lua_script[];
extern const unsigned lua_script_size;

int main(void) {
    lua_State* L = luaL_newstate();
    if (!L) {
        printf("cannot make a Lua state\n");
        return 2;
    }
    static const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine},
                                    {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
                                    {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (unsigned i = 0; i < sizeof libs / sizeof libs[0]; ++i) {
        luaL_requiref(L, libs[i].name, libs[i].func, 1);
        lua_pop(L, 1);
    }
    int rc = luaL_loadbuffer(L, lua_script, lua_script_size, "=script");
    if (rc == LUA_OK) rc = lua_pcall(L, 0, 0, 0);
    if (rc != LUA_OK) printf("error: %s\n", lua_tostring(L, -1));
    lua_close(L);
    return rc == LUA_OK ? 0 : 1;
}
