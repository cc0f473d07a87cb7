#include "defects/demux.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "defects/catalogue.hpp"

namespace sim {

namespace {

// A knot of interleaved pieces spans a few lines; a search that has not
// untied one within them is reading a line no program's expectation holds.
constexpr std::size_t kMaxKnotRuns = 8;
constexpr std::size_t kStepsPerSearch = 12000;
constexpr std::size_t kStepsPerReach = 2000;
// A program's line begins with its marker's fixed text, never shorter than
// this: a shorter stretch of a line is no fresh line's first piece.
constexpr std::size_t kFirstPiece = 4;

struct Chunk {
  std::size_t run, from, to;
};

struct Completion {
  std::size_t program;
  std::string text;
  std::vector<Chunk> chunks;
  std::size_t run;  // the run whose line feed closed it
};

// One search from a run at which no program's line is open.
class Search {
 public:
  // `named`: for each untagged run, whether its text names a program (then
  // it is no kernel line).
  Search(const std::vector<Run>& runs, const KnownPrograms& programs, bool tagged, const std::vector<bool>& named,
         std::vector<Cursor>& cursors, std::size_t budget)
      : runs_(runs), programs_(programs), tagged_(tagged), named_(named), cursors_(cursors), budget_(budget),
        buffers_(programs.size()), chunks_(programs.size()) {}

  // The shortest knot first: a reading that closes every line within fewer
  // runs is the likelier one, and found before longer ones are searched.
  //
  // In a log without tags a reading that gives a run to the kernel is
  // sought only once none gives it to programs: else a line two programs'
  // pieces share would be taken for the kernel's at the first reach, since
  // the kernel can write anything.
  bool from(std::size_t start) {
    start_ = start;
    for (const bool kernel : {tagged_, true}) {
      untagged_kernel_ = kernel;
      for (reach_ = 1; reach_ <= kMaxKnotRuns && steps_ < budget_; ++reach_) {
        level_steps_ = 0;
        if (explore(start, 0)) return true;
      }
      if (kernel) break;
    }
    return false;
  }
  std::size_t end() const { return end_; }
  std::size_t steps() const { return steps_; }
  const std::vector<Completion>& completions() const { return done_; }

 private:
  bool open(std::size_t p) const { return !buffers_[p].empty(); }
  bool any_open() const {
    return std::any_of(buffers_.begin(), buffers_.end(), [](const std::string& b) { return !b.empty(); });
  }
  bool reads(std::size_t p) const { return programs_[p].expect.has_value(); }

  // Whether p's line so far, then the text, can still become a line it may print next.
  bool can_continue(std::size_t p, std::string_view text) const {
    if (!reads(p)) return false;
    for (const LineRule* rule : next_rules(*programs_[p].expect, cursors_[p]))
      if (rule->begins(buffers_[p] + std::string(text))) return true;
    return false;
  }

  bool completes(std::size_t p) const {
    if (!open(p)) return false;
    if (!reads(p)) return true;  // a program with no expected lines: any line
    for (const LineRule* rule : next_rules(*programs_[p].expect, cursors_[p]))
      if (rule->matches(buffers_[p])) return true;
    return false;
  }

  // Whether a program with no expected lines (a child the manifest does not
  // start) begins a line at text[j]: its marker begins with its name.
  bool names_stranger(std::size_t q, std::string_view text, std::size_t j) const {
    const std::string& name = programs_[q].name;
    if (reads(q) || text.size() - j <= name.size() || text[j + name.size()] != '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(name[i])) != text[j + i]) return false;
    return true;
  }

  // Whether q can begin a piece at text[j]: go on with its open line, or
  // begin a new one with a whole first piece.
  bool can_begin(std::size_t q, std::string_view text, std::size_t j) const {
    // An open line of one that could go on with anything would make every
    // place a piece's end: only its name begins one of its lines.
    if (!reads(q)) return !open(q) && names_stranger(q, text, j);
    if (open(q)) return can_continue(q, text.substr(j, 1));
    return j + kFirstPiece <= text.size() && can_continue(q, text.substr(j, kFirstPiece));
  }

  // Whether some writer other than p can begin a piece at text[j].
  bool another_begins(std::size_t p, std::string_view text, std::size_t j) const {
    for (std::size_t q = 0; q < programs_.size(); ++q)
      if (q != p && can_begin(q, text, j)) return true;
    return false;
  }

  // Where a piece of p that begins at text[o] may end, longest first: where
  // its line can still grow, and another writer can begin or the run ends.
  std::vector<std::size_t> piece_ends(std::size_t p, std::string_view text, std::size_t o) const {
    std::vector<std::size_t> ends;
    if (!reads(p)) {
      // Nothing tells where its line may go: its piece ends where another
      // writer can first begin, so that it takes no line a program expects.
      for (std::size_t j = o + 1; j <= text.size(); ++j)
        if (j == text.size() || another_begins(p, text, j)) return {j};
      return ends;
    }
    std::vector<std::pair<const PrefixMatcher*, PrefixMatcher::States>> live;
    bool whole_only = false;
    for (const LineRule* rule : next_rules(*programs_[p].expect, cursors_[p])) {
      if (!rule->beginning) {
        whole_only = whole_only || rule->matches(buffers_[p] + std::string(text.substr(o)));
        continue;
      }
      PrefixMatcher::States states = rule->beginning->step(rule->beginning->start(), buffers_[p]);
      if (!states.empty()) live.emplace_back(&*rule->beginning, std::move(states));
    }
    for (std::size_t j = o; j < text.size() && !live.empty(); ++j) {
      for (auto& [matcher, states] : live) states = matcher->step(states, text.substr(j, 1));
      std::erase_if(live, [](const auto& one) { return one.second.empty(); });
      if (!live.empty() && (j + 1 == text.size() || another_begins(p, text, j + 1))) ends.push_back(j + 1);
    }
    if (whole_only && (ends.empty() || ends.back() != text.size())) ends.push_back(text.size());
    // Longest first; an end within a number last, since a number is written
    // whole and two meet only where two programs' numbers follow each other.
    auto digit = [&](std::size_t j) { return j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])); };
    auto splits_number = [&](std::size_t j) { return j > 0 && digit(j - 1) && digit(j); };
    std::sort(ends.begin(), ends.end(), [&](std::size_t a, std::size_t b) {
      return splits_number(a) != splits_number(b) ? !splits_number(a) : a > b;
    });
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    return ends;
  }

  bool kernel_may_write(std::size_t r) const {
    const Run& run = runs_[r];
    return run.writer == Run::kKernel || (run.writer == Run::kUntagged && (tagged_ || !named_[r]));
  }

  bool explore(std::size_t r, std::size_t o) {
    if (r > start_ && o == 0 && runs_[r - 1].ends_line && !any_open()) {
      end_ = r;
      return true;
    }
    if (r == runs_.size() || r - start_ >= reach_) return false;
    if (++steps_ > budget_ || ++level_steps_ > kStepsPerReach) return false;
    const Run& run = runs_[r];
    const std::string& text = run.text;

    if (o == text.size() && (o > 0 || run.writer != Run::kKernel)) return line_feed(r);

    if (o == 0 && run.writer == Run::kKernel) return kernel(r);
    std::vector<std::size_t> writers;
    if (o == 0 && run.writer >= 0) {
      writers.push_back(static_cast<std::size_t>(run.writer));
    } else if (o == 0 && run.hint >= 0) {
      if (open(static_cast<std::size_t>(run.hint))) writers.push_back(static_cast<std::size_t>(run.hint));
    } else {
      for (std::size_t p = 0; p < programs_.size(); ++p)
        if (open(p) && reads(p)) writers.push_back(p);
      // A tagged log tags each line a program begins; within a line another
      // program's piece may begin untagged.
      const bool fresh = !tagged_ || o > 0;
      for (std::size_t p = 0; p < programs_.size(); ++p)
        if (fresh && !open(p) && reads(p) && can_begin(p, text, o)) writers.push_back(p);
      // Programs with no expected lines last: one whose name begins the
      // text, or one with an open line where none that has expected lines
      // can go on (it could take anything).
      const bool others_can = std::any_of(writers.begin(), writers.end(), [&](std::size_t p) { return can_begin(p, text, o); });
      for (std::size_t p = 0; p < programs_.size(); ++p)
        if (!reads(p) && ((open(p) && !others_can) || (fresh && !open(p) && names_stranger(p, text, o))))
          writers.push_back(p);
    }
    for (std::size_t p : writers) {
      for (std::size_t j : piece_ends(p, text, o)) {
        const int last = last_writer_;
        buffers_[p] += text.substr(o, j - o);
        chunks_[p].push_back({r, o, j});
        last_writer_ = static_cast<int>(p);
        if (explore(r, j)) return true;
        last_writer_ = last;
        chunks_[p].pop_back();
        buffers_[p].resize(buffers_[p].size() - (j - o));
      }
    }
    // Where a program could begin the run, the kernel takes it only once
    // no reading gives it to programs.
    if (o == 0 && kernel_may_write(r) &&
        (untagged_kernel_ || std::none_of(writers.begin(), writers.end(),
                                          [&](std::size_t p) { return can_begin(p, text, 0); })))
      return kernel(r);
    return false;
  }

  // The kernel's whole run, and its line feed.
  bool kernel(std::size_t r) {
    kernel_.push_back(r);
    if (explore(r + 1, 0)) return true;
    kernel_.pop_back();
    return false;
  }

  bool line_feed(std::size_t r) {
    if (!runs_[r].ends_line) return explore(r + 1, 0);
    std::vector<std::size_t> owners;
    if (last_writer_ >= 0 && completes(static_cast<std::size_t>(last_writer_)))
      owners.push_back(static_cast<std::size_t>(last_writer_));
    for (std::size_t p = 0; p < programs_.size(); ++p)
      if (static_cast<int>(p) != last_writer_ && completes(p)) owners.push_back(p);
    for (std::size_t p : owners) {
      const Cursor cursor = cursors_[p];
      if (reads(p)) advance(*programs_[p].expect, cursors_[p], buffers_[p]);
      done_.push_back({p, std::move(buffers_[p]), std::move(chunks_[p]), r});
      buffers_[p].clear();
      chunks_[p].clear();
      if (explore(r + 1, 0)) return true;
      buffers_[p] = std::move(done_.back().text);
      chunks_[p] = std::move(done_.back().chunks);
      done_.pop_back();
      cursors_[p] = cursor;
    }
    // No program's line ends here: a break the kernel put between a
    // program's pieces, or an empty line.
    if (any_open() || runs_[r].text.empty()) return explore(r + 1, 0);
    return false;
  }

  const std::vector<Run>& runs_;
  const KnownPrograms& programs_;
  const bool tagged_;
  const std::vector<bool>& named_;
  std::vector<Cursor>& cursors_;
  const std::size_t budget_;
  std::vector<std::string> buffers_;
  std::vector<std::vector<Chunk>> chunks_;
  std::vector<Completion> done_;
  std::vector<std::size_t> kernel_;
  int last_writer_ = -1;
  bool untagged_kernel_ = true;  // an untagged run may be the kernel's
  std::size_t start_ = 0, end_ = 0, steps_ = 0, reach_ = 0, level_steps_ = 0;
};

// Lower-case letters and digits only: "WIRESCOUT" and "wire-scout" alike.
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The unique best of the scores (0: none).
std::optional<std::size_t> unique_best(const std::vector<std::size_t>& scores) {
  std::size_t best = 0, at = 0, ties = 0;
  for (std::size_t p = 0; p < scores.size(); ++p) {
    if (scores[p] > best) best = scores[p], at = p, ties = 0;
    else if (scores[p] == best && best > 0) ++ties;
  }
  if (best == 0 || ties > 0) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::size_t> program_of_text(std::string_view text, const KnownPrograms& programs) {
  const std::size_t count = programs.size();
  // One of its expected lines.
  std::vector<std::size_t> scores(count);
  for (std::size_t p = 0; p < count; ++p) {
    if (!programs[p].expect) continue;
    for (const LineRule& rule : programs[p].expect->lines) scores[p] = scores[p] || rule.matches(text);
    if (programs[p].expect->then) scores[p] = scores[p] || programs[p].expect->then->matches(text);
  }
  if (auto best = unique_best(scores)) return best;
  // A line a defect's sign names.
  static const std::vector<std::pair<std::string_view, std::shared_ptr<const re2::RE2>>> signs = [] {
    std::vector<std::pair<std::string_view, std::shared_ptr<const re2::RE2>>> all;
    for (const DefectInfo& info : defect_catalogue())
      for (const SheetSign& sign : signs_of(info)) all.emplace_back(sign.program, compile_line_regex(sign.pattern));
    return all;
  }();
  std::fill(scores.begin(), scores.end(), 0);
  for (const auto& [program, regex] : signs)
    if (auto p = programs.find(program); p && whole_match(text, *regex)) scores[*p] = 1;
  if (auto best = unique_best(scores)) return best;
  if (!marker_like(text)) return std::nullopt;
  // Its name in the marker's first words ("HEIR-SPONSOR-FAILED": heir-sponsor,
  // before heir), whole names before beginnings of names.
  std::string_view word = text.substr(0, text.find(' '));
  std::fill(scores.begin(), scores.end(), 0);
  for (std::size_t p = 0; p < count; ++p) {
    const std::string name = folded(programs[p].name);
    std::string words;
    std::size_t taken = 0;
    for (std::size_t k = 1, at = 0; at < word.size(); ++k) {
      std::size_t dash = word.find('-', at);
      words += folded(word.substr(at, dash - at));
      at = dash == std::string_view::npos ? word.size() : dash + 1;
      if (words == name) taken = 2 * k + 1;
      else if (!words.empty() && name.starts_with(words)) taken = std::max(taken, 2 * k);
      else break;
    }
    scores[p] = taken;
  }
  if (auto best = unique_best(scores)) return best;
  // The longest beginning of one of its expected lines, past the marker's
  // first word ("METROCALL-BAD-REPLY": "METROCALL-OK passes=").
  const std::size_t first_word = std::min(text.find('-'), text.size());
  std::fill(scores.begin(), scores.end(), 0);
  for (std::size_t p = 0; p < count; ++p) {
    if (!programs[p].expect) continue;
    for (const LineRule& rule : programs[p].expect->lines) {
      if (!rule.beginning) continue;
      PrefixMatcher::States states = rule.beginning->start();
      std::size_t length = 0;
      while (length < text.size() && !(states = rule.beginning->step(states, text.substr(length, 1))).empty()) ++length;
      if (length > first_word) scores[p] = std::max(scores[p], length);
    }
  }
  return unique_best(scores);
}

Demuxed demultiplex(const std::vector<Run>& runs, const KnownPrograms& programs, bool tagged, std::size_t& steps) {
  Demuxed out;
  std::vector<Cursor> cursors(programs.size());
  std::set<std::size_t> program_lines;
  std::vector<std::optional<std::size_t>> by_text(runs.size());
  std::vector<bool> named(runs.size());
  if (!tagged)
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].writer == Run::kUntagged) named[i] = (by_text[i] = program_of_text(runs[i].text, programs)).has_value();
  // In a tagged log, a writer's piece taken as it stands that another
  // writer's piece cut off (no line feed after it): the writer's next piece
  // goes on with it, whatever else came between.
  std::map<std::size_t, std::pair<std::string, std::size_t>> open;  // by program: the text so far, its log line
  for (std::size_t i = 0; i < runs.size();) {
    const Run& run = runs[i];
    const bool cut_mark = run.text.ends_with(kNoLineFeed);
    const bool log_cut = !run.ends_line && i + 1 == runs.size();
    const bool goes_on = run.writer >= 0 && open.count(static_cast<std::size_t>(run.writer)) != 0;
    // The common lines need no search: a whole tagged line that is its
    // program's next expected line, an untagged line of a tagged log.
    if (!goes_on && !cut_mark && !log_cut && run.opens_line && run.ends_line && run.writer >= 0 && programs[run.writer].expect &&
        advance(*programs[run.writer].expect, cursors[run.writer], run.text)) {
      out.lines.push_back({static_cast<std::size_t>(run.writer), run.text, run.line, false, false});
      program_lines.insert(run.line);
      ++i;
      continue;
    }
    if (!goes_on && !cut_mark && !log_cut && steps > 0 && !(tagged && run.writer == Run::kUntagged && run.opens_line)) {
      Search search(runs, programs, tagged, named, cursors, std::min(steps, kStepsPerSearch));
      const bool found = search.from(i);
      steps -= std::min(steps, search.steps());
      if (found) {
        for (const Completion& done : search.completions()) {
          const Chunk& only = done.chunks.front();
          const Run& first = runs[only.run];
          const bool clean = done.chunks.size() == 1 && only.from == 0 && only.to == first.text.size() &&
                             first.opens_line && first.ends_line && done.run == only.run;
          out.lines.push_back({done.program, done.text, runs[done.run].line, !clean, false});
          for (const Chunk& chunk : done.chunks) program_lines.insert(runs[chunk.run].line);
          program_lines.insert(runs[done.run].line);  // where its line feed came, maybe alone
        }
        i = search.end();
        continue;
      }
      if (steps == 0) out.budget_spent = true;
    }
    // Taken as it stands.
    std::optional<std::size_t> program;
    if (run.writer >= 0) program = static_cast<std::size_t>(run.writer);
    else program = by_text[i];
    if (program && tagged && run.writer >= 0 && !run.ends_line && !cut_mark && !log_cut) {
      auto& [text, line] = open[*program];
      text += run.text;
      line = run.line;
      program_lines.insert(run.line);
      ++i;
      continue;
    }
    if (program) {
      ReadLine line{*program, run.text, run.line, !(run.opens_line && run.ends_line), cut_mark || log_cut};
      if (cut_mark) line.text.resize(line.text.size() - kNoLineFeed.size());
      if (auto before = open.find(*program); before != open.end() && run.writer >= 0) {
        line.text = before->second.first + line.text;
        line.interleaved = true;
        open.erase(before);
      }
      // Its program goes on from the expected line this one is, if any.
      if (!line.cut && programs[*program].expect) {
        const ExpectedLines& expect = *programs[*program].expect;
        Cursor& cursor = cursors[*program];
        if (!advance(expect, cursor, line.text))
          for (std::size_t k = 0; k < expect.lines.size(); ++k)
            if (expect.lines[k].matches(line.text)) {
              cursor.step = k + 1;
              break;
            }
      }
      out.lines.push_back(std::move(line));
      program_lines.insert(run.line);
    }
    ++i;
  }
  // Pieces whose line never went on: cut where the log (or the boot) ends.
  for (auto& [program, piece] : open) out.lines.push_back({program, piece.first, piece.second, true, true});
  out.program_log_lines.assign(program_lines.begin(), program_lines.end());
  return out;
}

}  // namespace sim
