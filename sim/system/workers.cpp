/*
 * Runs numbered units of work in forked child processes and hands back their texts in index order.
 * The parent maps an anonymous shared page holding an atomic counter, and each worker takes its
 * next unit from it. Each worker writes its results to a file of its own in a fresh temporary
 * folder and writes one byte to a pipe per finished unit. The parent counts those bytes to report
 * progress until the pipe closes, then waits for every worker, reads all their files, removes the
 * folder, and checks that every unit has a result.
 */
#include "system/workers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

namespace fs = std::filesystem;

// The next unit to take, shared by every worker.
struct Shared {
  // fetch_add returns the old value, so each index below count goes to exactly one worker,
  // whichever process asks first.
  std::atomic<std::size_t> next{0};
};
// The counter must update within the shared page itself; an atomic that is not lock free might
// depend on a lock that is private to each process.
static_assert(std::atomic<std::size_t>::is_always_lock_free, "the counter lives in memory shared between processes");

// Each worker appends "index length\n<text>" per unit to a file of its own;
// a unit that throws is written as index "error" with its message.
void work_in_child(Shared& shared, std::size_t count, const std::function<std::string(std::size_t)>& work,
                   const fs::path& file, int ticks) {
  std::ofstream out(file, std::ios::binary);
  for (;;) {
    std::size_t unit = shared.next.fetch_add(1);
    if (unit >= count) break;
    try {
      std::string text = work(unit);
      // A length prefix lets a text hold newlines; for example, unit 7 answering "ok" writes "7
      // 2\nok".
      out << unit << " " << text.size() << "\n" << text;
    } catch (const std::exception& error) {
      std::string what = error.what();
      out << "error " << what.size() << "\n" << what;
      // _exit skips atexit handlers and the stdio buffers copied from the parent, so the explicit
      // flush is the only way the error record reaches the file.
      out.flush();
      ::_exit(1);
    }
    if (!out.flush()) ::_exit(1);
    char tick = 1;
    // The byte is written only after the flush, so the parent's count never includes a unit whose
    // result is not yet in a file.
    if (::write(ticks, &tick, 1) != 1) ::_exit(1);
  }
  ::_exit(0);
}

// Reads a worker's file into texts; a unit's error is thrown.
void read_results(const fs::path& file, std::vector<std::string>& texts, std::vector<bool>& seen) {
  std::ifstream in(file, std::ios::binary);
  std::string index;
  std::size_t length = 0;
  while (in >> index >> length) {
    // The >> read of the length stops before the newline, which would otherwise become the first
    // byte of the text.
    in.get();  // the newline
    std::string text(length, '\0');
    if (!in.read(text.data(), std::streamsize(length))) throw std::runtime_error("a worker's results are cut short");
    if (index == "error") throw std::runtime_error(text);
    std::size_t unit = std::stoull(index);
    if (unit >= texts.size()) throw std::runtime_error("a worker's results name an unknown unit");
    texts[unit] = std::move(text);
    seen[unit] = true;
  }
}

}  // namespace

std::vector<std::string> run_in_workers(std::size_t count, unsigned jobs,
                                        const std::function<std::string(std::size_t)>& work,
                                        const std::function<void(std::size_t)>& done) {
  std::vector<std::string> texts(count);
  // With one job or one unit, nothing forks: exceptions from work reach the caller directly, and
  // done follows each unit.
  if (jobs <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      texts[i] = work(i);
      if (done) done(i + 1);
    }
    return texts;
  }
  jobs = unsigned(std::min<std::size_t>(jobs, count));
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("cannot map the workers' shared counter");
  // Placement new starts the counter at 0 in the shared page, which every forked child inherits.
  Shared* shared = new (memory) Shared;
  std::string pattern = (fs::temp_directory_path() / "velmora-workers-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    ::munmap(memory, sizeof(Shared));
    throw std::runtime_error("cannot make a folder for the workers' results");
  }
  const fs::path folder = pattern;
  int ticks[2];
  // O_CLOEXEC keeps the pipe out of any program that a worker's unit execs.
  if (::pipe2(ticks, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the workers' pipe");

  std::vector<pid_t> workers;
  // Flushing before fork means no buffered output is copied into the children and written twice.
  std::fflush(nullptr);
  std::cout.flush();
  for (unsigned i = 0; i < jobs; ++i) {
    pid_t child = ::fork();
    if (child < 0) break;  // fewer workers; those started do the work
    if (child == 0) {
      ::close(ticks[0]);
      // work_in_child never returns; it ends the child with _exit.
      work_in_child(*shared, count, work, folder / std::to_string(i), ticks[1]);
    }
    workers.push_back(child);
  }
  ::close(ticks[1]);
  // One byte per unit finished; the end of the pipe once every worker ended.
  std::size_t finished = 0;
  char buffer[256];
  for (;;) {
    // read returns 0 only once every write end is closed, which is why the parent closed its own
    // write end first. Several ticks can arrive in one read: reads of 3 and then 2 bytes call
    // done(3) and then done(5).
    ssize_t got = ::read(ticks[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    finished += std::size_t(got);
    if (done) done(finished);
  }
  ::close(ticks[0]);
  std::string failure;
  for (pid_t worker : workers) {
    int status = 0;
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    // Only the first abnormal exit is kept as the failure message.
    if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      failure = WIFSIGNALED(status) ? "a worker was killed by signal " + std::to_string(WTERMSIG(status))
                                    : "a worker failed";
  }
  ::munmap(memory, sizeof(Shared));
  std::vector<bool> seen(count, false);
  // A unit's own error message is thrown from here, ahead of the generic worker failure it also
  // caused.
  try {
    for (unsigned i = 0; i < workers.size(); ++i) read_results(folder / std::to_string(i), texts, seen);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (workers.empty()) throw std::runtime_error("cannot start any worker process");
  if (!failure.empty()) throw std::runtime_error(failure);
  // Even when every worker exited with 0, a unit with no record is still reported.
  for (std::size_t i = 0; i < count; ++i)
    if (!seen[i]) throw std::runtime_error("unit " + std::to_string(i) + " has no result");
  return texts;
}

}  // namespace sim
