// velmora-sim merge: the --json files of every shard of one fuzz campaign or
// one matrix, joined into the report one unsharded run would have given.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "defects/matrix_shard.hpp"
#include "fuzz/campaign.hpp"

namespace sim::cli {

namespace {

// Footer shown under the subcommand's help, naming the exit statuses that merge returns in each
// case.
constexpr const char* kMergeHelp = R"(Every shard of one campaign, each once: shards of different campaigns
(another seed, number of runs, set of programs, backend, or split) or a
shard missing or given twice are refused, and nothing is reported.
Exit status: as the command whose shards these are (fuzz: 0 no findings,
1 findings; matrix: 0 every verdict as expected, 1 not); 2 the shards were
refused or a file is no shard result.)";

// The parsed command line. It is held through a shared_ptr by both the option bindings and the
// callback, so it outlives add_merge_command.
struct MergeFlags {
  std::vector<std::string> files;
  std::string json_file;
  std::string markdown_file;
};

// Reads the top-level "kind" field. A parse error, a missing key and a non-string value all throw
// std::exception subclasses, and each becomes the same UsageError naming the file, so a file that
// is no result is reported by name rather than as a JSON error.
std::string kind_of(const std::string& text, const std::string& file) {
  try {
    return nlohmann::json::parse(text).at("kind").get<std::string>();
  } catch (const std::exception&) {
    throw UsageError(file + " holds no results of fuzz or matrix --json");
  }
}

// Reads every file first, then requires all of them to share the first file's kind before any is
// parsed as a shard, so mixing fuzz and matrix results fails naming both files. Each kind then
// parses, merges and reports, and a ShardError from the shard checks becomes a UsageError.
int merge(const MergeFlags& flags) {
  std::vector<std::string> texts;
  for (const std::string& file : flags.files) texts.push_back(read_file(file));
  const std::string kind = kind_of(texts.front(), flags.files.front());
  for (std::size_t i = 1; i < texts.size(); ++i)
    if (kind_of(texts[i], flags.files[i]) != kind)
      throw UsageError(flags.files[i] + " holds results of " + kind_of(texts[i], flags.files[i]) + ", " +
                       flags.files.front() + " of " + kind);
  try {
    if (kind == "fuzz") {
      // --markdown is refused for fuzz before any shard is parsed.
      if (!flags.markdown_file.empty()) throw UsageError("--markdown is for matrix results");
      std::vector<fuzz::CampaignResults> shards;
      for (std::size_t i = 0; i < texts.size(); ++i) shards.push_back(fuzz::results_from_json(texts[i], flags.files[i]));
      fuzz::CampaignResults merged = fuzz::merge_results(shards);
      if (!flags.json_file.empty()) {
        std::ofstream out(flags.json_file);
        // The stream is checked only after the write, so a file that could not be opened and a
        // write that failed both end in the same runtime_error.
        if (!(out << fuzz::results_json(merged))) throw std::runtime_error("cannot write " + flags.json_file);
      }
      // Any nonzero result from print_report becomes exit status 1.
      return fuzz::print_report(merged, std::cout) == 0 ? 0 : 1;
    }
    if (kind == "matrix") {
      std::vector<MatrixShard> shards;
      for (std::size_t i = 0; i < texts.size(); ++i) shards.push_back(matrix_shard_from_json(texts[i], flags.files[i]));
      // For matrix results, report_matrix handles the --json and --markdown files and the exit
      // status.
      return report_matrix(merge_matrix(shards), flags.json_file, flags.markdown_file);
    }
  } catch (const ShardError& error) {
    throw UsageError(error.what());
  }
  // Reached only for a kind that is neither fuzz nor matrix; every file is already known to share
  // it.
  throw UsageError(flags.files.front() + " holds results of " + kind + ", which merge does not know");
}

}  // namespace

Command add_merge_command(CLI::App& app) {
  auto flags = std::make_shared<MergeFlags>();
  CLI::App* command = app.add_subcommand(
      "merge", "join the --json results of the shards of one fuzz or matrix run into one report");
  command->footer(kMergeHelp);
  command->add_option("file", flags->files, "the shards' result files (fuzz or matrix --json)")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--json", flags->json_file, "write the merged results as JSON to this file");
  command->add_option("--markdown", flags->markdown_file, "matrix: write the merged matrix as Markdown");
  // The lambda owns a copy of the shared_ptr, keeping the flags alive until the command runs after
  // parsing.
  return {command, [flags] { return merge(*flags); }};
}

}  // namespace sim::cli
