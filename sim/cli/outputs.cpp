/*
 * Opens the result files named on the command line and chooses where the report for people goes,
 * so that standard output carries at most one stream. ResultFile owns a raw descriptor and writes
 * whole texts, CommentLines turns a stream into TAP comment lines, and Outputs ties them together.
 * Its constructor opens the files and picks the report stream, begin prints the TAP header, and
 * finish flushes the report, writes the TAP plan and then each result file.
 */
#include "cli/outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "cli/common.hpp"
#include "platform/errors.hpp"
#include "system/results.hpp"

namespace sim::cli {

ResultFile::ResultFile(const std::string& option, const std::string& path) : option_(option), path_(path) {
  if (path == "-") {
    // For "-" the descriptor is a duplicate of standard output, so closing it in the destructor
    // leaves descriptor 1 open.
    fd_ = ::dup(STDOUT_FILENO);
    if (fd_ < 0) throw UsageError(option + " -: standard output is closed");
    return;
  }
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
  // waiting; a pipe with one, such as >(jq .), opens as usual.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd_ < 0) {
    std::string why = errno == ENXIO ? "a FIFO that nobody reads" : std::strerror(errno);
    throw UsageError("cannot write " + option + " " + path + ": " + why);
  }
  // Non-blocking mode is cleared once the file is open, so later writes to a slow pipe wait rather
  // than fail with EAGAIN.
  int status = ::fcntl(fd_, F_GETFL);
  if (status >= 0) ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK);
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a single write may take only part of the text. EINTR retries the same write; a
// zero or negative count stops with an error.
void ResultFile::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The run is over: a host that refuses the results is a host error.
    if (n <= 0) throw RunnerError("cannot write " + option_ + " " + path_ + ": " + std::strerror(errno));
    done += std::size_t(n);
  }
}

// With no buffer set, every character arrives here. "# " goes before the first character of each
// line, so "a\nb" comes out as "# a\n# b". Returning 0 for eof reports success rather than
// failure.
int CommentLines::overflow(int c) {
  if (c == traits_type::eof()) return 0;
  if (line_start_) out_ << "# ";
  out_.put(char(c));
  line_start_ = c == '\n';
  return c;
}

int CommentLines::sync() {
  out_.flush();
  return out_ ? 0 : -1;
}

// Collects every output that wants standard output and refuses more than one, naming the first
// two. Under TAP the report goes as comments to cout; when a result file takes standard output it
// goes to cerr; otherwise to cout. Colour is decided for whichever of the two descriptors the
// report uses.
Outputs::Outputs(const CommonFlags& flags) : tap_(flags.tap) {
  if (!flags.junit_file.empty()) junit_.emplace("--junit", flags.junit_file);
  if (!flags.json_file.empty()) json_.emplace("--json", flags.json_file);
  std::vector<std::string> on_stdout;
  if (tap_) on_stdout.push_back("--tap");
  if (junit_ && junit_->is_stdout()) on_stdout.push_back("--junit -");
  if (json_ && json_->is_stdout()) on_stdout.push_back("--json -");
  if (on_stdout.size() > 1)
    throw UsageError(on_stdout[0] + " and " + on_stdout[1] + " both write to standard output; give one a file");
  if (tap_) {
    comments_ = std::make_unique<CommentLines>(std::cout);
    comment_stream_ = std::make_unique<std::ostream>(comments_.get());
    report_ = comment_stream_.get();
  } else if (!on_stdout.empty()) {
    report_ = &std::cerr;
    style_.colour = colour_wanted(STDERR_FILENO);
  } else {
    report_ = &std::cout;
    style_.colour = colour_wanted(STDOUT_FILENO);
  }
}

void Outputs::begin() {
  if (tap_) std::cout << "TAP version 13\n" << std::flush;
}

// The report is flushed before the plan, and cout before the files, so the report's lines come
// first and a "-" file written straight to descriptor 1 does not mix with text still buffered in
// cout.
void Outputs::finish(const std::string& suite, const std::vector<ProgramCase>& cases, double wall_seconds) {
  report_->flush();
  if (tap_) write_tap_plan(std::cout, cases);
  std::cout.flush();
  auto write = [&](std::optional<ResultFile>& file,
                   void (*body)(std::ostream&, const std::string&, const std::vector<ProgramCase>&, double)) {
    if (!file) return;
    std::ostringstream text;
    body(text, suite, cases, wall_seconds);
    file->write(text.str());
  };
  write(junit_, write_junit);
  write(json_, write_json);
}

}  // namespace sim::cli
