/*
 * Matches text as the beginning of a line a pattern could match, in two stages. A
 * recursive-descent Parser first reads the pattern into a Tree, failing on anything outside the
 * syntax it knows. An Emitter then lays the tree out as PrefixMatcher's flat node vector. compile
 * appends one match node and patches the whole pattern's loose ends onto it. start, step and
 * accepts simulate the automaton over sorted sets of node indices, and close keeps split nodes out
 * of every set.
 */
#include "defects/prefix_matcher.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace sim {

namespace {

// A pattern's syntax tree. Repetitions stay trees until they are emitted,
// since each copy of a repeated part needs automaton states of its own.
struct Tree {
  // A default Tree is of kind empty and emits a step that reads nothing; this is what ^, $ and
  // every failed parse return.
  enum class Kind { bytes, sequence, either, repeat, empty } kind = Kind::empty;
  std::bitset<256> bytes;
  std::vector<Tree> parts;
  // Only a repeat uses min and max. For example, {2,} gives min 2 and max -1.
  int min = 0, max = -1;  // repeat: max -1 is unbounded
};

// Bounds every count in {n,m}. Because the digit loop stops once a value passes this bound, a
// count never grows beyond 10009, so it cannot overflow.
constexpr int kMaxCount = 1000;

Tree of(Tree::Kind kind) {
  Tree tree;
  tree.kind = kind;
  return tree;
}

// Inclusive of both ends. The counter is unsigned rather than unsigned char, so a range ending at
// 255 stops when the counter reaches 256 instead of wrapping.
std::bitset<256> range(unsigned char from, unsigned char to) {
  std::bitset<256> set;
  for (unsigned c = from; c <= to; ++c) set.set(c);
  return set;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Tree> parse() {
    Tree tree = either();
    // A ')' with no opening group ends the top-level sequence early, which leaves at_ short of the
    // end, and so the whole pattern is rejected.
    if (failed_ || at_ != text_.size()) return std::nullopt;
    return tree;
  }

 private:
  bool done() const { return at_ >= text_.size(); }
  // Only valid while the parse is not done(); every caller checks done() first.
  char peek() const { return text_[at_]; }
  // Moving the cursor to the end makes every loop see done() and unwind. failed_ then turns the
  // result into nullopt.
  void fail() { failed_ = true; at_ = text_.size(); }

  // A single alternative comes back as it is. For example, "a|b|c" gives one either node with
  // three sequence parts.
  Tree either() {
    Tree first = sequence();
    if (done() || peek() != '|') return first;
    Tree tree = of(Tree::Kind::either);
    tree.parts.push_back(std::move(first));
    while (!done() && peek() == '|') {
      ++at_;
      tree.parts.push_back(sequence());
    }
    return tree;
  }

  // Stops at '|' or ')' and leaves them for either and atom. An empty alternative such as the one
  // after "a|" gives a sequence with no parts, which emits an empty step.
  Tree sequence() {
    Tree tree = of(Tree::Kind::sequence);
    while (!done() && peek() != '|' && peek() != ')') tree.parts.push_back(repeated());
    return tree;
  }

  // {n}, {n,} or {n,m} at the cursor; RE2 reads any other brace as a literal.
  bool counted(int& min, int& max) {
    // Reads with a local cursor, so on failure at_ still points at the '{' and atom then reads the
    // brace as a literal byte.
    std::size_t at = at_ + 1;
    auto number = [&](int& value) {
      std::size_t begin = at;
      value = 0;
      while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9' && value <= kMaxCount)
        value = value * 10 + (text_[at++] - '0');
      return at > begin;
    };
    // For example, "{3}" gives min 3 and max 3, "{3,}" gives min 3 and max -1, and "{3,5}" gives
    // min 3 and max 5.
    if (!number(min)) return false;
    max = min;
    if (at < text_.size() && text_[at] == ',') {
      ++at;
      if (!number(max)) max = -1;
    }
    if (at >= text_.size() || text_[at] != '}') return false;
    at_ = at + 1;
    return true;
  }

  Tree repeated() {
    Tree atom_tree = atom();
    // Loops, so stacked repetitions such as "a{2}*" each wrap the tree built so far in a new
    // repeat node.
    for (;;) {
      if (done()) return atom_tree;
      int min = 0, max = -1;
      char c = peek();
      if (c == '*') min = 0, max = -1, ++at_;
      else if (c == '+') min = 1, max = -1, ++at_;
      else if (c == '?') min = 0, max = 1, ++at_;
      else if (c == '{' && counted(min, max)) {
        // A count over the bound or a reversed range such as {5,2} fails the parse. The loop then
        // ends at the next done() check.
        if (min > kMaxCount || max > kMaxCount || (max >= 0 && max < min)) fail();
      } else return atom_tree;
      // Laziness changes which match is chosen, not which lines match, so it is consumed and
      // treated like a greedy repetition.
      if (!done() && peek() == '?') ++at_;  // a lazy repetition matches the same lines
      Tree tree = of(Tree::Kind::repeat);
      tree.parts.push_back(std::move(atom_tree));
      tree.min = min;
      tree.max = max;
      atom_tree = std::move(tree);
    }
  }

  Tree atom() {
    // sequence calls this only when not done(), so there is always a byte to read here.
    char c = text_[at_++];
    switch (c) {
      case '(': {
        if (!done() && peek() == '?') {
          // Captures play no part in matching, so non-capturing and named groups are read as plain
          // groups. Any other "(?" form fails.
          if (text_.substr(at_, 2) == "?:") at_ += 2;
          else if (text_.substr(at_, 3) == "?P<" || text_.substr(at_, 2) == "?<") {
            std::size_t end = text_.find('>', at_);
            if (end == std::string_view::npos) return fail(), Tree{};
            at_ = end + 1;
          } else return fail(), Tree{};  // flags
        }
        Tree inner = either();
        if (done() || peek() != ')') return fail(), Tree{};
        ++at_;
        return inner;
      }
      case '[': return klass();
      case '.': {
        Tree tree = of(Tree::Kind::bytes);
        // Any byte except the line feed.
        tree.bytes.set();
        tree.bytes.reset('\n');
        return tree;
      }
      case '\\': {
        Tree tree = of(Tree::Kind::bytes);
        tree.bytes = escape();
        return tree;
      }
      case '^':
        // at_ is already past the '^', so 1 means the pattern's first byte. The anchor itself
        // reads nothing, since matching always starts at the beginning of the text.
        if (at_ != 1) fail();
        return Tree{};
      case '$':
        // Accepted only as the pattern's last byte.
        if (!done()) fail();
        return Tree{};
      case '*':
      case '+':
      case '?':
      // A quantifier with nothing before it, or a ')' with no group, fails the parse.
      case ')': return fail(), Tree{};
      default: {
        Tree tree = of(Tree::Kind::bytes);
        tree.bytes.set(static_cast<unsigned char>(c));
        return tree;
      }
    }
  }

  // After a backslash: the bytes the escape stands for.
  std::bitset<256> escape() {
    if (done()) return fail(), std::bitset<256>{};
    char c = text_[at_++];
    std::bitset<256> digits = range('0', '9');
    std::bitset<256> word = digits | range('a', 'z') | range('A', 'Z');
    word.set('_');
    std::bitset<256> space;
    for (char s : std::string_view(" \t\n\r\f\v")) space.set(static_cast<unsigned char>(s));
    switch (c) {
      case 'd': return digits;
      // Complemented classes cover all 256 bytes, including the line feed.
      case 'D': return ~digits;
      case 'w': return word;
      case 'W': return ~word;
      case 's': return space;
      case 'S': return ~space;
      case 'n': return range('\n', '\n');
      case 't': return range('\t', '\t');
      case 'r': return range('\r', '\r');
      case 'f': return range('\f', '\f');
      case 'v': return range('\v', '\v');
      case 'a': return range('\a', '\a');
      case 'x': {
        auto hex = [](char h) {
          return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        };
        // Exactly two hex digits are needed, so a braced form such as \x{41} fails the parse.
        if (at_ + 2 > text_.size() || hex(text_[at_]) < 0 || hex(text_[at_ + 1]) < 0) return fail(), std::bitset<256>{};
        unsigned char value = static_cast<unsigned char>(hex(text_[at_]) * 16 + hex(text_[at_ + 1]));
        at_ += 2;
        return range(value, value);
      }
      default:
        // An escaped punctuation byte is itself; escaped letters and digits
        // beyond those above mean something this reader does not know.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return fail(), std::bitset<256>{};
        return range(static_cast<unsigned char>(c), static_cast<unsigned char>(c));
    }
  }

  Tree klass() {
    Tree tree = of(Tree::Kind::bytes);
    // A ']' right after "[" or "[^" is a literal, which is why the loop's first pass ignores it.
    bool negated = !done() && peek() == '^';
    if (negated) ++at_;
    bool first = true;
    while (!done() && (peek() != ']' || first)) {
      first = false;
      // POSIX classes such as [:alpha:] are not read, so the parse fails.
      if (text_.substr(at_, 2) == "[:") return fail(), Tree{};
      std::bitset<256> item;
      unsigned char low = 0;
      bool single = true;
      if (peek() == '\\') {
        ++at_;
        item = escape();
        // An escape that stands for several bytes, such as \d, cannot start a range. A '-' after
        // it is then read as a literal item on the next pass.
        single = item.count() == 1;
        if (single)
          for (unsigned c = 0; c < 256; ++c)
            if (item[c]) low = static_cast<unsigned char>(c);
      } else {
        low = static_cast<unsigned char>(text_[at_++]);
        item.set(low);
      }
      // A '-' just before ']' is a literal. For example, [a-] holds 'a' and '-'.
      if (single && at_ + 1 < text_.size() && peek() == '-' && text_[at_ + 1] != ']') {
        ++at_;
        unsigned char high;
        if (peek() == '\\') {
          ++at_;
          std::bitset<256> end = escape();
          if (end.count() != 1) return fail(), Tree{};
          high = 0;
          for (unsigned c = 0; c < 256; ++c)
            if (end[c]) high = static_cast<unsigned char>(c);
        } else {
          high = static_cast<unsigned char>(text_[at_++]);
        }
        if (high < low) return fail(), Tree{};
        item = range(low, high);
      }
      tree.bytes |= item;
    }
    // A class with no closing ']' fails the parse.
    if (done()) return fail(), Tree{};
    ++at_;  // ']'
    // Applied after every item is gathered, so [^a-z] complements the union of the items.
    if (negated) tree.bytes = ~tree.bytes;
    return tree;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Thompson's construction: each part leaves a list of loose ends that the
// next part is patched onto.
class Emitter {
 public:
  using Node = PrefixMatcher::Node;
  // Points at one unset pointer in a node: out when other is false, and other when it is true.
  struct Loose {
    std::uint32_t node;
    bool other;
  };
  struct Part {
    std::uint32_t start;
    std::vector<Loose> ends;
  };

  explicit Emitter(std::vector<Node>& nodes) : nodes_(nodes) {}
  bool failed = false;

  Part emit(const Tree& tree) {
    // The size is checked on every call. Once the vector is past kMaxNodes, each further call
    // returns at once, and compile rejects the pattern. This bounds the copies made by large
    // counts.
    if (nodes_.size() > kMaxNodes) failed = true;
    if (failed) return epsilon();
    switch (tree.kind) {
      case Tree::Kind::bytes: {
        std::uint32_t node = add(Node::Kind::byte, tree.bytes);
        return {node, {{node, false}}};
      }
      case Tree::Kind::empty: return epsilon();
      case Tree::Kind::sequence: {
        if (tree.parts.empty()) return epsilon();
        Part whole = emit(tree.parts.front());
        for (std::size_t i = 1; i < tree.parts.size(); ++i) {
          Part next = emit(tree.parts[i]);
          patch(whole.ends, next.start);
          whole.ends = std::move(next.ends);
        }
        return whole;
      }
      // Splits are built from right to left. For "a|b|c", the Emitter first builds a split between
      // b and c, then a split between a and that one. The loose ends of all the alternatives are
      // gathered into one list.
      case Tree::Kind::either: {
        Part last = emit(tree.parts.back());
        for (std::size_t i = tree.parts.size() - 1; i-- > 0;) {
          Part part = emit(tree.parts[i]);
          std::uint32_t split = add(Node::Kind::split, {}, part.start, last.start);
          part.ends.insert(part.ends.end(), last.ends.begin(), last.ends.end());
          last = {split, std::move(part.ends)};
        }
        return last;
      }
      case Tree::Kind::repeat: {
        const Tree& inner = tree.parts.front();
        Part whole = epsilon();
        auto append = [&](Part next) {
          patch(whole.ends, next.start);
          whole.ends = std::move(next.ends);
        };
        // Each of the min required copies is emitted separately, because every copy needs its own
        // nodes.
        for (int i = 0; i < tree.min; ++i) append(emit(inner));
        if (tree.max < 0) {
          Part body = emit(inner);
          // The body's ends loop back to this split, and the split's other way is left loose as
          // the exit. For "a*", a path can therefore read any number of a's.
          std::uint32_t split = add(Node::Kind::split, {}, body.start);
          patch(body.ends, split);
          append({split, {{split, true}}});
        } else {
          for (int i = tree.min; i < tree.max; ++i) {
            Part body = emit(inner);
            // Each optional copy gets a split that either enters the body or skips it through a
            // loose other way. For example, "a{1,3}" gives one required a followed by two optional
            // copies.
            std::uint32_t split = add(Node::Kind::split, {}, body.start);
            body.ends.push_back({split, true});
            append({split, std::move(body.ends)});
          }
        }
        return whole;
      }
    }
    return epsilon();
  }

  void patch(const std::vector<Loose>& ends, std::uint32_t target) {
    for (const Loose& end : ends) (end.other ? nodes_[end.node].other : nodes_[end.node].out) = target;
  }

 private:
  static constexpr std::size_t kMaxNodes = 20000;

  // Pointers that are still loose hold 0 until patch sets them.
  std::uint32_t add(Node::Kind kind, std::bitset<256> bytes = {}, std::uint32_t out = 0, std::uint32_t other = 0) {
    Node node;
    node.kind = kind;
    node.bytes = bytes;
    node.out = out;
    node.other = other;
    nodes_.push_back(node);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // A split whose two ways lead to the same place: a step that reads nothing.
  Part epsilon() {
    std::uint32_t node = add(Node::Kind::split);
    return {node, {{node, false}, {node, true}}};
  }

  std::vector<Node>& nodes_;
};

}  // namespace

std::optional<PrefixMatcher> PrefixMatcher::compile(std::string_view pattern) {
  std::optional<Tree> tree = Parser(pattern).parse();
  if (!tree) return std::nullopt;
  PrefixMatcher matcher;
  Emitter emitter(matcher.nodes_);
  Emitter::Part whole = emitter.emit(*tree);
  if (emitter.failed) return std::nullopt;
  Node match;
  match.kind = Node::Kind::match;
  matcher.nodes_.push_back(match);
  // The match node is the last one added, and every end of the whole pattern now leads to it.
  emitter.patch(whole.ends, static_cast<std::uint32_t>(matcher.nodes_.size() - 1));
  matcher.start_ = whole.start;
  return matcher;
}

// A depth-first walk through split nodes that records each node it reaches in seen, so loops
// created by * end and no node enters into twice. Only byte and match nodes are added to the set.
void PrefixMatcher::close(std::uint32_t node, States& into, std::vector<bool>& seen) const {
  std::vector<std::uint32_t> stack{node};
  while (!stack.empty()) {
    std::uint32_t at = stack.back();
    stack.pop_back();
    if (seen[at]) continue;
    seen[at] = true;
    if (nodes_[at].kind == Node::Kind::split) {
      stack.push_back(nodes_[at].other);
      stack.push_back(nodes_[at].out);
    } else {
      into.push_back(at);
    }
  }
}

PrefixMatcher::States PrefixMatcher::start() const {
  States states;
  std::vector<bool> seen(nodes_.size());
  close(start_, states, seen);
  std::sort(states.begin(), states.end());
  return states;
}

// For example, with the pattern "ab", start gives {a}. Reading "a" gives {b}, reading "b" then
// gives {match}, and reading "c" instead gives the empty set. seen is reset for each byte, and the
// loop stops early once the set is empty.
PrefixMatcher::States PrefixMatcher::step(const States& states, std::string_view text) const {
  States current = states;
  std::vector<bool> seen(nodes_.size());
  for (char c : text) {
    if (current.empty()) break;
    States next;
    std::fill(seen.begin(), seen.end(), false);
    for (std::uint32_t at : current)
      if (nodes_[at].kind == Node::Kind::byte && nodes_[at].bytes[static_cast<unsigned char>(c)])
        close(nodes_[at].out, next, seen);
    std::sort(next.begin(), next.end());
    current = std::move(next);
  }
  return current;
}

// True when the text read so far is a whole match. Any further byte drops the match node, because
// only byte nodes step.
bool PrefixMatcher::accepts(const States& states) const {
  return std::any_of(states.begin(), states.end(),
                     [&](std::uint32_t at) { return nodes_[at].kind == Node::Kind::match; });
}

}  // namespace sim
