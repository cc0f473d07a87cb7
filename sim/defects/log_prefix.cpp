/*
 * Finds which program wrote each part of a console line. The constructor either compiles a
 * caller's two-group pattern, or counts how many log lines each common tag form fits and how many
 * untagged lines fully match some expected line or sign, and keeps the form with the highest
 * count. runs() then cuts one line into Runs: a tag at the line's start sets the first writer, and
 * each later tag of the chosen form, or a kernel timestamp, starts a new run. find_tag is the
 * search both of them share. The tag regexes are compiled once, on first use, and every splitter
 * reuses them.
 */
#include "defects/log_prefix.hpp"

#include <array>
#include <stdexcept>

#include <re2/re2.h>
#include <re2/set.h>

#include "defects/catalogue.hpp"

namespace sim {

namespace {

// A path before the name is allowed ("user/mirror", "/bin/mirror"); the
// group is the name itself.
#define NAME R"((?:[A-Za-z0-9._-]*/)*([A-Za-z0-9._-]+))"

// One row per common form. `shown` is how describe() and the ambiguity message spell the form, and
// a form may have several tag patterns, which find_tag tries in this order.
struct FormTags {
  PrefixForm form;
  const char* shown;
  std::vector<const char*> tags;  // each with one group: the program's name
};

// Built once, on the first call. Its order (bracket, pid, colon) is also the order in which the
// constructor counts forms, so it decides which form wins a tie.
const std::vector<FormTags>& form_tags() {
  static const std::vector<FormTags> forms = {
      {PrefixForm::bracket, "[program] text", {R"(\[(?:(?:pid\s*)?\d+[: ]\s*)?)" NAME R"((?:[:#]\s*\d+| \d+)?\]:?[ \t]?)"}},
      {PrefixForm::pid, "pid N (program): text",
       {R"(pid\s*\d+\s*\()" NAME R"(\):?[ \t]?)", NAME R"(\s*\((?:pid\s*)?\d+\):[ \t]?)"}},
      {PrefixForm::colon, "program: text", {NAME R"((?:\[\d+\])?:[ \t]?)"}},
  };
  return forms;
}

#undef NAME

// Compiles in Latin-1, so each byte of a log line is one character. A bad pattern becomes
// std::invalid_argument carrying RE2's message rather than a logged error.
std::unique_ptr<RE2> latin1(const std::string& source) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(source, options);
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  return regex;
}

// The compiled tags of a form.
struct CompiledForm {
  PrefixForm form;
  std::vector<std::unique_ptr<RE2>> tags;
};

// Compiled lazily from form_tags() on the first call, in the same order; the references and
// pointers handed out stay valid for the program's life.
const std::vector<CompiledForm>& compiled_forms() {
  static const std::vector<CompiledForm> compiled = [] {
    std::vector<CompiledForm> all;
    for (const FormTags& form : form_tags()) {
      CompiledForm one{form.form, {}};
      for (const char* tag : form.tags) one.tags.push_back(latin1(tag));
      all.push_back(std::move(one));
    }
    return all;
  }();
  return compiled;
}

// Null for custom and none, which have no tag patterns; runs() then splits a line only at kernel
// timestamps.
const CompiledForm* compiled(PrefixForm form) {
  for (const CompiledForm& one : compiled_forms())
    if (one.form == form) return &one;
  return nullptr;
}

// A tag found in a text: its offset, its length including the separator after it, and the index of
// the known program it names.
struct Found {
  std::size_t at = 0, length = 0, program = 0;
  bool weak = false;  // "program: " before a text no marker begins with
};

// The first tag of the form at or after `from` naming a known program (at
// `from` only, when anchored). "program: " counts only before a text a
// marker begins with, or before nothing; before anything else it is found
// as a weak tag when `weak_too`: the rest of that program's line, cut
// where a number was (".0.2.15"), or a kernel's message about it.
std::optional<Found> find_tag(const CompiledForm& form, std::string_view text, std::size_t from, bool anchored,
                              const KnownPrograms& programs, bool weak_too = false) {
  // The earliest match across all of the form's patterns wins; when two match at the same offset,
  // the pattern tried first is kept.
  std::optional<Found> best;
  for (const auto& tag : form.tags) {
    for (std::size_t start = from; start <= text.size();) {
      re2::StringPiece groups[2];
      if (!tag->Match(re2::StringPiece(text.data(), text.size()), start, text.size(),
                      anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, groups, 2))
        break;
      std::size_t at = std::size_t(groups[0].data() - text.data());
      // This match and any later one from this pattern can no longer beat the one already found,
      // so this pattern's search stops.
      if (best && at >= best->at) break;
      std::optional<std::size_t> program = programs.find(std::string_view(groups[1].data(), groups[1].size()));
      std::string_view after = text.substr(at + groups[0].size());
      // Bracket and pid tags count before any text. The colon form also needs what follows to be
      // empty or marker-like, so a kernel's "mirror: restarted" is not taken as mirror's line.
      if (program && (form.form != PrefixForm::colon || after.empty() || marker_like(after))) {
        best = Found{at, groups[0].size(), *program, false};
        break;
      }
      if (program && weak_too) {
        best = Found{at, groups[0].size(), *program, true};
        break;
      }
      // Unanchored, a match that names no known program is skipped by retrying one byte after its
      // start. With only mirror known, "x [foo] [mirror] A" moves past "[foo] " and finds
      // "[mirror] " at offset 8.
      if (anchored) break;
      start = at + 1;
    }
  }
  return best;
}

}  // namespace

// Only the first byte is examined: "MIRROR-READY" and "0 ok" qualify, while "restarted" and an
// empty text do not.
bool marker_like(std::string_view text) {
  return !text.empty() && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= '0' && text[0] <= '9'));
}

LineSplitter::~LineSplitter() = default;

// The log is read once here to choose the form; with a custom pattern no counting is done at all.
LineSplitter::LineSplitter(const std::vector<LogLine>& lines, KnownPrograms& programs, std::string_view custom)
    : programs_(programs), kernel_time_(latin1(R"(\[\s*\d+\.\d+\][ \t]?)")) {
  if (!custom.empty()) {
    try {
      custom_ = latin1(std::string(custom));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("the prefix pattern is no regular expression: " + std::string(error.what()));
    }
    // With fewer than two groups, runs() would have nowhere to read the program and the text from;
    // groups beyond the second are accepted.
    if (custom_->NumberOfCapturingGroups() < 2)
      throw std::invalid_argument("the prefix pattern needs two groups: the program and the text");
    form_ = PrefixForm::custom;
    return;
  }

  // Lines with no form at all count when they are some program's line.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // Anchored at both ends, so a bare line counts only when its whole text is one expected line, a
  // then-line or a defect sign.
  RE2::Set bare(options, RE2::ANCHOR_BOTH);
  for (const KnownProgram& program : programs.all()) {
    if (!program.expect) continue;
    for (const LineRule& rule : program.expect->lines) bare.Add(rule.source, nullptr);
    if (program.expect->then) bare.Add(program.expect->then->source, nullptr);
  }
  for (const DefectInfo& info : defect_catalogue())
    for (const SheetSign& sign : signs_of(info)) bare.Add(sign.pattern, nullptr);
  // If the set fails to compile, the bare count stays 0.
  const bool bare_ready = bare.Compile();

  std::vector<std::pair<PrefixForm, std::size_t>> counts;
  for (const CompiledForm& form : compiled_forms()) {
    std::size_t count = 0;
    // Counted anchored and without weak tags, so a colon tag before a kernel-like text casts no
    // vote for the colon form.
    for (const LogLine& line : lines) count += find_tag(form, line.text, 0, true, programs).has_value();
    counts.emplace_back(form.form, count);
  }
  std::size_t bare_count = 0;
  if (bare_ready)
    for (const LogLine& line : lines) bare_count += bare.Match(line.text, nullptr);
  // The bare count comes last, so it is chosen only when it is strictly higher than every tag
  // form's count.
  counts.emplace_back(PrefixForm::none, bare_count);

  std::size_t best = 0;
  // A strictly greater count is needed to replace the current best, so the earliest of equal
  // counts wins: with 5 bracket lines and 5 colon lines, bracket is chosen.
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i].second > counts[best].second) best = i;
  form_ = counts[best].first;
  // No line is tagged, nor whole any program's line: pieces may have met in
  // every line. Read untagged, each line against every program's lines.
  if (counts[best].second == 0) {
    form_ = PrefixForm::none;
    return;
  }
  // Each other entry with the best count overwrites ambiguity_, so with three tied forms only the
  // last tie is named, e.g. "5 lines each read as \"[program] text\" and as \"program: text\"".
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i == best || counts[i].second != counts[best].second) continue;
    auto name = [&](PrefixForm form) {
      for (const FormTags& tags : form_tags())
        if (tags.form == form) return std::string("\"") + tags.shown + "\"";
      return std::string("no prefix");
    };
    ambiguity_ = std::to_string(counts[best].second) + " lines each read as " + name(counts[best].first) +
                 " and as " + name(counts[i].first);
  }
}

std::string LineSplitter::describe() const {
  if (form_ == PrefixForm::custom) return "the --prefix pattern";
  for (const FormTags& tags : form_tags())
    if (tags.form == form_) return "\"" + std::string(tags.shown) + "\"";
  return "no prefix (each line matched against every program's expected lines)";
}

// Always returns at least one run. Only the first run has opens_line set, and only the last one
// carries the line's completeness, so a cut last log line leaves its final run open.
std::vector<Run> LineSplitter::runs(const LogLine& line) const {
  std::vector<Run> runs;
  auto add = [&](int writer, std::string_view text) {
    runs.push_back({writer, std::string(text), runs.empty(), false, line.number});
  };
  if (form_ == PrefixForm::custom) {
    std::string program, text;
    // The decorated line is tried first, so the pattern may include timestamps. The program's
    // index comes from add_stranger, whether or not the name is already known.
    if (RE2::FullMatch(line.shown, *custom_, &program, &text) || RE2::FullMatch(line.text, *custom_, &program, &text))
      add(static_cast<int>(programs_.add_stranger(program)), text);
    else
      add(Run::kUntagged, line.text);
    runs.back().ends_line = line.complete;
    return runs;
  }

  const CompiledForm* form = compiled(form_);
  std::string_view text = line.text;
  int writer = Run::kUntagged, hint = Run::kUntagged;
  auto add_hinted = [&](std::string_view piece) {
    add(writer, piece);
    runs.back().hint = hint;
  };
  // A tag at the very start, weak ones included: a strong tag sets the first run's writer, a weak
  // one sets only its hint, and the search for later tags begins after it.
  std::size_t from = 0;
  if (form)
    if (std::optional<Found> lead = find_tag(*form, text, 0, true, programs_, true)) {
      (lead->weak ? hint : writer) = static_cast<int>(lead->program);
      from = lead->length;
    }
  // Split where another writer's tag, or a kernel's timestamp, begins.
  for (;;) {
    // at starts at the text's end and length at 0, so when neither a tag nor a timestamp follows
    // `from`, the loop ends.
    std::size_t at = text.size(), length = 0;
    int next_writer = Run::kUntagged, next_hint = Run::kUntagged;
    if (form)
      if (std::optional<Found> tag = find_tag(*form, text, from, false, programs_, true)) {
        at = tag->at;
        length = tag->length;
        (tag->weak ? next_hint : next_writer) = static_cast<int>(tag->program);
      }
    re2::StringPiece time[1];
    // A timestamp takes over only when it starts strictly before the tag. In bracket form,
    // "[mirror] A[ 1.5] B" gives the run "A" for mirror and the run "B" for the kernel.
    if (kernel_time_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, time, 1) &&
        std::size_t(time[0].data() - text.data()) < at) {
      at = std::size_t(time[0].data() - text.data());
      length = time[0].size();
      next_writer = Run::kKernel;
    }
    if (length == 0) break;
    // An empty stretch between two adjacent tags makes no run.
    if (at > from) add_hinted(text.substr(from, at - from));
    writer = next_writer;
    hint = next_hint;
    from = at + length;
  }
  // The rest after the last tag is always added, even when empty, so a line holding only a tag
  // still yields a run for its writer.
  add_hinted(text.substr(from));
  runs.back().ends_line = line.complete;
  return runs;
}

}  // namespace sim
