// The dispatch table, generated from calls.def: each call number's handler
// (call_<name>, handlers.hpp) with the kind its line says it needs.
#include <array>

#include "model/handlers.hpp"

namespace sim {

namespace {

constexpr std::size_t kTableSize = 64;

constexpr std::array<Route, kTableSize> build_table() {
  std::array<Route, kTableSize> table{};
  for (Route& route : table) route = {no_call, std::nullopt};
#define CALL(number, name, kind, a0, a1, a2) table[number] = {call_##name, needs::kind};
#include "calls.def"
#undef CALL
  return table;
}

constexpr std::array<Route, kTableSize> kTable = build_table();

}  // namespace

Route route_for(u64 number) { return number < kTableSize ? kTable[number] : Route{no_call, std::nullopt}; }

Handler handler_for(u64 number) { return route_for(number).handler; }

Answer no_call(CallContext&) { return Answer::of(ERR_NO_CALL); }

}  // namespace sim
