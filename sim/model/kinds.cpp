#include "model/kinds.hpp"

namespace sim {

// The kinds are numbered 0 up without a gap, so a number below kKinds is one.
#define KIND(number, name, governs) static_assert(number < kKinds);
#include "kinds.def"
#undef KIND

std::string_view kind_name(Kind kind) {
  switch (kind) {
#define KIND(number, name, governs) \
  case Kind::name: return #name;
#include "kinds.def"
#undef KIND
  }
  return "?";
}

}  // namespace sim
