#include "model/process.hpp"

#include <cstdio>

namespace sim {

namespace {
struct ProfileName {
  Profile profile;
  std::string_view name;
};
constexpr ProfileName kProfiles[] = {
    {Profile::ordinary, "ordinary"},     {Profile::sandboxed, "sandboxed"},
    {Profile::read_fenced, "read-fenced"}, {Profile::no_write, "no-write"},
    {Profile::no_network, "no-network"}, {Profile::service, "service"},
    {Profile::child, "child"},
};
std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

std::string_view profile_name(Profile profile) {
  for (const auto& entry : kProfiles)
    if (entry.profile == profile) return entry.name;
  return "?";
}

std::optional<Profile> parse_profile(std::string_view name) {
  for (const auto& entry : kProfiles)
    if (entry.name == name) return entry.profile;
  return std::nullopt;
}

std::string End::describe() const {
  switch (kind) {
    case Kind::running: return "running";
    case Kind::exited: return "exit " + std::to_string(value);
    case Kind::page_fault: return "page fault at " + hex(value);
    case Kind::gp_fault: return "general-protection fault";
    case Kind::cpu_fault: return what + " fault";
    case Kind::time_limit: return "killed at time limit";
    case Kind::stopped: return "still running";
    case Kind::killed: return "killed: " + what;
    case Kind::not_started: return "not started: " + what;
  }
  return "?";
}

}  // namespace sim
