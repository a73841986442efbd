#include "eval/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

namespace eval {

// Shared by the allocator and the hook of one state (reached through the
// state's allocator data, so neither needs a global).
struct state_limits {
  size_t used = 0;  // bytes held by the state; never above kMemoryLimit
  bool memory_refused = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool time_over = false;
  // A metatable with __gc was set, so closing the state can run Lua code.
  bool finalizer_set = false;
};

namespace {

// The hook looks at the clock once per this many VM instructions.
constexpr int kHookInstructions = 1000;

state_limits* limits_of(lua_State* state) {
  void* data = nullptr;
  lua_getallocf(state, &data);
  return static_cast<state_limits*>(data);
}

// ---------------------------------------------------------------------------
// Allocator and hook. They run inside Lua, so they hold no C++ objects with
// destructors: the hook leaves by longjmp.

// lua_Alloc that refuses any growth beyond kMemoryLimit. Lua answers a
// refusal with a collection and then its "not enough memory" error. Shrinking
// never fails, as Lua requires.
void* limited_alloc(void* data, void* block, size_t old_size, size_t new_size) {
  auto* limits = static_cast<state_limits*>(data);
  size_t held = block != nullptr ? old_size : 0;  // old_size is a type tag for new blocks
  if (new_size == 0) {
    std::free(block);
    limits->used -= held;
    return nullptr;
  }
  if (new_size > held && new_size - held > kMemoryLimit - limits->used) {
    limits->memory_refused = true;
    return nullptr;
  }
  void* moved = std::realloc(block, new_size);
  if (moved == nullptr) {
    if (new_size > held) return nullptr;
    moved = block;  // a failed shrink keeps the larger block, which still serves
  }
  limits->used = limits->used - held + new_size;
  return moved;
}

// Count hook. Once the deadline has passed it runs at every instruction and
// raises every time: a pcall that catches the error returns into code whose
// next instruction raises again, so each raise leaves one protected call
// more, and the error reaches the top however deeply pcall is nested.
void stop_after_deadline(lua_State* state, lua_Debug*) {
  state_limits* limits = limits_of(state);
  if (!limits->time_over && std::chrono::steady_clock::now() < limits->deadline) return;
  limits->time_over = true;
  lua_sethook(state, stop_after_deadline, LUA_MASKCOUNT,
              1);  // this coroutine; others follow at their next check
  lua_pushlstring(state, kTimeLimitReply.data(), kTimeLimitReply.size());
  lua_error(state);
}

// ---------------------------------------------------------------------------
// Sandbox construction (runs as a protected call).

// load(chunk [, name [, mode [, env]]]) with the mode forced to "t", so a
// binary chunk, which can break the VM's assumptions, is never loaded.
// Upvalue 1: the library's own load.
int load_text_only(lua_State* state) {
  if (lua_gettop(state) < 3) lua_settop(state, 3);
  lua_pushliteral(state, "t");
  lua_replace(state, 3);
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_insert(state, 1);
  lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
  return lua_gettop(state);
}

void replace_global_load(lua_State* state, const char* name) {
  lua_getglobal(state, name);
  if (lua_isnil(state, -1)) {
    lua_pop(state, 1);
    return;
  }
  lua_pushcclosure(state, load_text_only, 1);
  lua_setglobal(state, name);
}

// An xpcall message handler, upvalue 1, that is skipped once the time is
// over. The hook raises from inside itself, where hooks are off, and Lua
// calls the handler right there: a handler that loops would never be stopped.
int handler_unless_time_over(lua_State* state) {
  if (!limits_of(state)->time_over) {
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, 1);
  }
  lua_settop(state, 1);
  return 1;
}

int finish_xpcall(lua_State* state, int succeeded) {
  if (!lua_checkstack(state, 1)) {
    lua_settop(state, 0);
    lua_pushboolean(state, 0);
    lua_pushliteral(state, "stack overflow");
    return 2;
  }
  lua_pushboolean(state, succeeded);
  lua_replace(state, 1);
  return lua_gettop(state);
}

int continue_xpcall(lua_State* state) {
  return finish_xpcall(state, lua_getctx(state, nullptr) == LUA_YIELD);
}

// xpcall(f, handler, ...) as the base library's, with the handler wrapped.
int xpcall_bounded(lua_State* state) {
  int arguments = lua_gettop(state);
  luaL_argcheck(state, arguments >= 2, 2, "value expected");
  lua_pushvalue(state, 2);
  lua_pushcclosure(state, handler_unless_time_over, 1);
  lua_replace(state, 2);  // f, wrapped handler, ...
  lua_pushvalue(state, 1);
  lua_copy(state, 2, 1);
  lua_replace(state, 2);  // wrapped handler, f, ...
  int status = lua_pcallk(state, arguments - 2, LUA_MULTRET, 1, 0, continue_xpcall);
  return finish_xpcall(state, status == LUA_OK);
}

// setmetatable as the base library's (upvalue 1), noting a metatable with a
// __gc field: Lua registers a finalizer only for such a one, and only here,
// as scripts cannot make userdata.
int setmetatable_noting_finalizers(lua_State* state) {
  if (lua_istable(state, 2)) {
    lua_pushliteral(state, "__gc");
    lua_rawget(state, 2);
    if (!lua_isnil(state, -1)) limits_of(state)->finalizer_set = true;
    lua_pop(state, 1);
  }
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_insert(state, 1);
  lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
  return lua_gettop(state);
}

int open_sandbox(lua_State* state) {
  static const luaL_Reg kLibraries[] = {
      {"_G", luaopen_base},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_MATHLIBNAME, luaopen_math},
      {LUA_BITLIBNAME, luaopen_bit32},
      {LUA_COLIBNAME, luaopen_coroutine},
  };
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(state, library.name, library.func, 1);
    lua_pop(state, 1);
  }

  // dofile and loadfile read files; print writes to standard output, which
  // carries the frames to the server.
  for (const char* name : {"dofile", "loadfile", "print"}) {
    lua_pushnil(state);
    lua_setglobal(state, name);
  }
  replace_global_load(state, "load");
  replace_global_load(state, "loadstring");  // the compatibility alias, where built in
  lua_pushcfunction(state, xpcall_bounded);
  lua_setglobal(state, "xpcall");
  lua_getglobal(state, "setmetatable");
  lua_pushcclosure(state, setmetatable_noting_finalizers, 1);
  lua_setglobal(state, "setmetatable");

  // os: a fresh table with the four harmless functions. The full library
  // table is referenced from nowhere and is collected.
  lua_pushcfunction(state, luaopen_os);
  lua_call(state, 0, 1);
  lua_createtable(state, 0, 4);
  for (const char* name : {"clock", "date", "difftime", "time"}) {
    lua_getfield(state, -2, name);
    lua_setfield(state, -2, name);
  }
  lua_setglobal(state, LUA_OSLIBNAME);
  lua_pop(state, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Evaluation (runs as a protected call).

struct evaluation {
  const char* source;   // "return " + expression, zero-terminated
  int status = LUA_OK;  // of the load, or of the run if the load succeeded
};

// Pushes the reply text of the value at index. Values without a text form
// give their type name: what tostring gives, minus the address, which would
// only help an attacker. A __tostring metamethod is honoured.
void push_reply_text(lua_State* state, int index) {
  int type = lua_type(state, index);
  bool has_text =
      type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
  if (!has_text) {
    if (!luaL_getmetafield(state, index, "__tostring")) {
      lua_pushstring(state, lua_typename(state, type));
      return;
    }
    lua_pop(state, 1);
  }
  luaL_tolstring(state, index, nullptr);
  // This Lua's luaL_tolstring passes on whatever __tostring returned.
  if (lua_type(state, -1) != LUA_TSTRING) luaL_error(state, "'__tostring' must return a string");
}

// Argument 1: the evaluation (light userdata). Result: the reply text.
int evaluate_protected(lua_State* state) {
  auto* job = static_cast<evaluation*>(lua_touserdata(state, 1));
  lua_settop(state, 0);
  job->status = luaL_loadstring(state, job->source);
  if (job->status == LUA_OK) {
    job->status = lua_pcallk(state, 0, LUA_MULTRET, 0, 0, nullptr);
    if (job->status == LUA_OK && lua_gettop(state) == 0) {
      lua_pushliteral(state, "");  // an expression list with no value
      return 1;
    }
  }
  push_reply_text(state, lua_gettop(state));
  return 1;
}

// The text of the value on top of the stack, for a string or a number as Lua
// writes it, otherwise its type name. Only reads, so it cannot raise.
std::string top_text(lua_State* state) {
  switch (lua_type(state, -1)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(state, -1, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER: {
      char text[LUAI_MAXNUMBER2STR];
      int length = std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(state, -1));
      return std::string(text, static_cast<size_t>(length));
    }
    default:
      return lua_typename(state, lua_type(state, -1));
  }
}

}  // namespace

prepared_state::prepared_state() : limits_(std::make_unique<state_limits>()) {
  state_ = lua_newstate(limited_alloc, limits_.get());
  if (state_ == nullptr) {
    setup_error_ = "evaluation failed: cannot create a Lua state";
    return;
  }
  lua_pushcfunction(state_, open_sandbox);
  if (lua_pcall(state_, 0, 0, 0) != LUA_OK) {
    setup_error_ = "evaluation failed: cannot prepare a Lua state: " + top_text(state_);
    close();
  }
}

prepared_state::~prepared_state() { close(); }

void prepared_state::close() {
  if (state_ != nullptr) lua_close(state_);
  state_ = nullptr;
}

std::string prepared_state::run(std::string_view expression) {
  if (state_ == nullptr) return setup_error_;
  std::string source = "return ";
  source.append(expression);
  evaluation job{source.c_str()};

  limits_->deadline = std::chrono::steady_clock::now() + kTimeLimit;
  lua_sethook(state_, stop_after_deadline, LUA_MASKCOUNT, kHookInstructions);
  lua_pushcfunction(state_, evaluate_protected);
  lua_pushlightuserdata(state_, &job);
  int status = lua_pcall(state_, 1, 1, 0);

  std::string reply;
  bool out_of_memory = status == LUA_ERRMEM || job.status == LUA_ERRMEM;
  if (limits_->time_over) {
    reply = kTimeLimitReply;
  } else if (out_of_memory && limits_->memory_refused) {
    reply = kMemoryLimitReply;
  } else {
    reply = top_text(state_);
  }
  // Finalizers run at close, without hooks: a state that may have some is
  // closed before its reply leaves, so a finalizer that hangs is charged to
  // this request. Any other state is closed later, off the request's path.
  if (limits_->finalizer_set) close();
  return reply;
}

std::string run_in_sandbox(std::string_view expression) { return prepared_state().run(expression); }

}  // namespace eval
