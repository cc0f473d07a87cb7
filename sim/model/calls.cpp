#include "model/calls.hpp"

namespace sim {

namespace {
constexpr CallInfo kCalls[] = {
#define CALL(number, name, a0, a1, a2) {number, #name, {Shape::a0, Shape::a1, Shape::a2}},
#include "calls.def"
#undef CALL
};
}  // namespace

std::optional<CallInfo> call_info(std::uint64_t number) {
  for (const CallInfo& info : kCalls)
    if (info.number == number) return info;
  return std::nullopt;
}

std::span<const CallInfo> all_calls() { return kCalls; }

}  // namespace sim
