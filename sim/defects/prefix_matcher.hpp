// Whether a text can still grow into a line a pattern matches: what putting
// a line back together from the pieces its program wrote needs, since a
// piece is only the beginning of a line. RE2 answers whole matches only, so
// the patterns of expected lines are also compiled here into a small
// Thompson automaton: every state set it steps through stays within the
// pattern's size, so a text costs time linear in its length whatever it is.
//
// It reads the part of RE2's syntax expected lines use: literals and
// escapes, ".", classes with ranges and \d \w \s, groups ("(?:" too),
// alternation, and the repetitions * + ? {n} {n,} {n,m}, with "^" and "$"
// at the ends. A pattern beyond that (flags, word boundaries, Unicode
// classes) compiles to nothing, and its lines are taken whole only.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

class PrefixMatcher {
 public:
  // The automaton's live states after some text: empty once no line the
  // pattern matches begins with that text.
  using States = std::vector<std::uint32_t>;

  static std::optional<PrefixMatcher> compile(std::string_view pattern);

  States start() const;
  States step(const States& states, std::string_view text) const;
  bool accepts(const States& states) const;

  // Whether some line the pattern matches begins with the text.
  bool begins(std::string_view text) const { return !step(start(), text).empty(); }

  // A byte step, a split into two ways, or the end of a match.
  struct Node {
    enum class Kind : std::uint8_t { byte, split, match } kind = Kind::match;
    std::bitset<256> bytes;
    std::uint32_t out = 0, other = 0;
  };

 private:
  void close(std::uint32_t node, States& into, std::vector<bool>& seen) const;

  std::vector<Node> nodes_;
  std::uint32_t start_ = 0;
};

}  // namespace sim
