#include <re2/re2.h>

#include <map>

#include "judge/manifest.hpp"

namespace sim {

namespace {

constexpr std::string_view kPidMark = "{pid}";

// Console bytes are matched one byte per character, whatever their encoding.
RE2::Options pattern_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The pid as a group of its own, so that it stays literal digits wherever it
// stands (after an atom, "{6}" alone would be a repetition count).
std::string with_pid(std::string text, u64 pid) {
  const std::string digits = "(?:" + std::to_string(pid) + ")";
  for (std::size_t at = text.find(kPidMark); at != std::string::npos; at = text.find(kPidMark, at + digits.size()))
    text.replace(at, kPidMark.size(), digits);
  return text;
}

std::unique_ptr<RE2> compile(const std::string& source) {
  auto regex = std::make_unique<RE2>(source, pattern_options());
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  return regex;
}

}  // namespace

// Either one pattern for every pid, or, with "{pid}" in the source, one per
// pid met so far (a pid is a plain number, so the first compiles for all).
struct LinePattern::Compiled {
  std::unique_ptr<RE2> any_pid;
  std::map<u64, std::unique_ptr<RE2>> by_pid;
};

LinePattern::LinePattern(std::string source) : source_(std::move(source)), compiled_(std::make_shared<Compiled>()) {
  if (source_.find(kPidMark) == std::string::npos) {
    compiled_->any_pid = compile(source_);
  } else {
    compiled_->by_pid.emplace(0, compile(with_pid(source_, 0)));
  }
}

bool LinePattern::matches(std::string_view line, u64 pid) const {
  if (compiled_->any_pid) return RE2::FullMatch(line, *compiled_->any_pid);
  auto it = compiled_->by_pid.find(pid);
  if (it == compiled_->by_pid.end()) it = compiled_->by_pid.emplace(pid, compile(with_pid(source_, pid))).first;
  return RE2::FullMatch(line, *it->second);
}

}  // namespace sim
