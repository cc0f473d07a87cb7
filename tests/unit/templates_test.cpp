// A copy of an image's template starts as a fresh start of the image would:
// the same registers, mappings, bytes of every mapping (stack pattern,
// planted breakpoints, handler pages), descriptors, signal dispositions,
// filters and limits; in a process group of its own, a child of the runner's
// process. Each is compared against a process started and prepared afresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/elf_image.hpp"
#include "platform/layout.hpp"
#include "platform/tracee.hpp"
#include "runner/templates.hpp"
#include "trap/install.hpp"

namespace sim {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything of a stopped process that a program could ever meet, as text.
std::string state_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ostringstream out;
  const user_regs_struct regs = get_regs(pid);
  const auto* words = reinterpret_cast<const unsigned long long*>(&regs);
  out << "registers:";
  for (std::size_t i = 0; i < sizeof regs / sizeof *words; ++i) out << " " << std::hex << words[i] << std::dec;
  out << "\nmaps:\n" << read_text(proc + "/maps");
  // Every readable mapping's bytes, through the tracer's view of memory.
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::istringstream maps(read_text(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    std::uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    std::uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (line.find("[vsyscall]") != std::string::npos || line[line.find(' ') + 1] != 'r') continue;
    std::string bytes(end - start, '\0');
    ssize_t got = ::pread(mem, bytes.data(), bytes.size(), off_t(start));
    out << "bytes at " << std::hex << start << std::dec << ": " << got << " read, hash "
        << std::hash<std::string>{}(bytes) << "\n";
  }
  ::close(mem);
  out << "descriptors:";
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(entry.path().filename());
  std::sort(fds.begin(), fds.end());
  for (const std::string& fd : fds) out << " " << fd;
  std::istringstream status(read_text(proc + "/status"));
  for (std::string line; std::getline(status, line);)
    for (const char* key : {"SigBlk:", "SigIgn:", "SigCgt:", "NoNewPrivs:", "Seccomp:", "Seccomp_filters:"})
      if (line.starts_with(key)) out << "\n" << line;
  out << "\nlimits:\n" << read_text(proc + "/limits");
  return out.str();
}

struct Variant {
  const char* name;
  std::function<void(pid_t)> add;  // what the backend adds to every process
};

TEST(Templates, ACopyStartsAsAFreshStartWould) {
  const Variant variants[] = {
      {"platform only", [](pid_t) {}},
      {"platform and the trap pieces", [](pid_t pid) { trap::prepare(pid, true); }},
  };
  ProgramSettings settings;
  // armor-scout's prevented instructions are guarded by planted
  // breakpoints; keepsake has none.
  for (const char* program : {"armor-scout", "keepsake"}) {
    for (const Variant& variant : variants) {
      SCOPED_TRACE(std::string(program) + ", " + variant.name);
      const std::string path = std::string(VELMORA_BIN_DIR) + "/" + program;
      auto make = [&] {
        ElfImage image = read_elf_image(path);
        pid_t host = start_traced(path, {}, settings.address_space_bytes);
        PreparedProcess made{host, prepare_platform(host, image, settings)};
        variant.add(host);
        return made;
      };
      PreparedProcess fresh = make();
      PreparedProcess first = start_prepared(path, settings, variant.name, make);
      PreparedProcess second = start_prepared(path, settings, variant.name, make);
      const std::string expected = state_of(fresh.host);
      EXPECT_EQ(state_of(first.host), expected);
      EXPECT_EQ(state_of(second.host), expected);
      for (const PreparedProcess* copy : {&first, &second}) {
        EXPECT_EQ(::getpgid(copy->host), copy->host);
        std::istringstream stat(read_text("/proc/" + std::to_string(copy->host) + "/stat"));
        std::string pid, comm, state;
        pid_t parent = 0;
        stat >> pid >> comm >> state >> parent;
        EXPECT_EQ(parent, ::getpid());
        EXPECT_EQ(copy->platform.breakpoints, fresh.platform.breakpoints);
        EXPECT_EQ(copy->platform.stack_low, fresh.platform.stack_low);
      }
      EXPECT_NE(first.host, second.host);
      for (pid_t host : {fresh.host, first.host, second.host}) kill_and_reap(host);
    }
  }
  end_templates();
}

}  // namespace
}  // namespace sim
