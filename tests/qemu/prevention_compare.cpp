// Prevention checked from outside: every descriptor-table test image
// (test-images/umip-*) runs under ptrace, where our prevention stands in
// for the processor's (breakpoints, displaced instructions, refusals), and
// under qemu, where the emulated CPU's own UMIP acts. Their ends and
// consoles agree, or the image is one of the findings below, each with
// both sides exactly as seen and what the difference means
// (docs/robustness.md tells the same). A finding that no longer shows and
// a difference no finding names both fail. One line per image; the last
// line is "N agree, M findings, K failed".
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "backends/backends.hpp"
#include "harness.hpp"
#include "system/system.hpp"

namespace {

// An image's end and console as one line; an image not started is not
// started whatever the reason's wording.
std::string seen(const sim::Process& process) {
  // Only the kind decides "not started", so the two backends may word their refusal reasons
  // differently and still match; every other end shows its full description.
  std::string line = process.end.kind == sim::End::Kind::not_started ? "not started" : process.end.describe();
  // An image that printed nothing shows as its end alone, e.g. "general-protection fault", the
  // form several entries of kFindings use.
  if (process.console.empty()) return line;
  std::string console;
  // Each newline becomes the two characters backslash and n, so a console keeps to one output line
  // and compares with the one-line strings in kFindings: a console of UMIP-LIE then a newline
  // shows as "UMIP-LIE\n".
  for (char c : process.console) console += c == '\n' ? std::string("\\n") : std::string(1, c);
  return line + " after \"" + console + "\"";
}

// A known difference: the exact line each backend must show, compared whole with what seen()
// produced, and the sentence printed to explain it.
struct Finding {
  std::string ptrace;
  std::string qemu;
  std::string means;
};

// Keyed by image file name; a key with no image in the test binary directory is counted as failed
// at the end of main.
const std::map<std::string, Finding> kFindings = {
    {"umip-data",
     {"general-protection fault after \"UMIP-DATA near=cc0101c3 far=0f0101c3\\n\"",
      "general-protection fault after \"UMIP-DATA near=0f0101c3 far=0f0101c3\\n\"",
      "an SGDT in constants beside the code: both end the call with a general-protection fault, but the program "
      "reads our breakpoint (cc) where the CPU leaves the constant as built"}},
    {"umip-disp",
     {"not started", "general-protection fault",
      "an SLDT hidden in a displacement that cannot be displaced: we refuse the image; the CPU runs it and "
      "faults where the hidden SLDT is entered"}},
    {"umip-forms",
     {"exit 0 after \"UMIP-FORMS 1122334400abcdef 0000000000005a34 0000000000000077 0000000000000001 "
      "00000000566775a0 0000000000000845 0000000000000890 00000000ab33bad0 0000000000000084 0000000000000011 "
      "0000000054ccfe2f 0000000000000010 0000000000abcdef 0000000000000099 0000000000001234 fffffffffffff100\\n\"",
      "exit 0 after \"UMIP-FORMS 1122334400abcdef 0000000000005a34 0000000000000077 0000000000000001 "
      "00000000566775a0 0000000000000805 0000000000000880 00000000ab33bad0 0000000000000084 0000000000000011 "
      "0000000054ccfe2f 0000000000000010 0000000000abcdef 0000000000000099 0000000000001234 fffffffffffff100\\n\"",
      "the flags imul and shl leave undefined (ZF, AF) differ between the host's processor and QEMU's; every "
      "defined result and flag agrees, and so they do with prevention off"}},
    {"umip-ghost",
     {"breakpoint fault", "general-protection fault",
      "an SGDT in constants the host maps executable: our breakpoint there ends the program with a breakpoint "
      "fault where the CPU raises a general-protection fault"}},
    {"umip-hidden",
     {"exit 0 after \"UMIP-DISPLACED-OK\\n\"", "exit 1 after \"UMIP-HIDDEN-REACHABLE\\n\"",
      "the program reads its own code: our displacement changed the call that hides an SGDT, the CPU leaves "
      "the bytes as built (a jump into them would fault)"}},
    {"umip-lie",
     {"general-protection fault after \"UMIP-LIE returned=c30000cc\\n\"",
      "general-protection fault after \"UMIP-LIE returned=c300000f\\n\"",
      "a function the section headers call data: both fault on its hidden SLDT, but under us the function runs "
      "with our breakpoint inside its move and returns cc for 0f"}},
    {"umip-operands",
     {"exit 0 after \"UMIP-OPERANDS-OK\\n\"", "exit 1 after \"UMIP-OPERANDS-HIDDEN\\n\"",
      "the program reads its own code: our displacement changed the instructions that hide the opcodes, the "
      "CPU leaves them as built; every result agrees"}},
    {"umip-overlap",
     {"not started", "page fault at 0x0",
      "two executable segments over the same bytes: we refuse the image; the CPU runs it to the end it has "
      "with prevention off"}},
    {"umip-patch-fill",
     {"not started", "page fault at 0x4007fe",
      "the STR exists only where our patch would meet our int3 fill: we refuse the image; the CPU runs the "
      "program's own bytes to the end it has with prevention off"}},
    {"umip-patch-seam",
     {"not started", "exit 1 after \"UMIP-PATCH-SEAM-RAN 00000000000000000000\\n\"",
      "the SGDT exists only in our patch's bytes: we refuse the image; the CPU runs the program's own bytes, "
      "in which no prevented instruction runs and nothing is read (the table stays zero)"}},
    {"umip-seam",
     {"not started", "general-protection fault",
      "an SGDT across two executable segments: we refuse the image; the CPU faults on it"}},
    {"umip-trap-seam",
     {"not started", "page fault at 0x600000000000",
      "an executable page ending in the start of an SGDT: we refuse the image; the CPU runs it to the end it "
      "has with prevention off"}},
};

std::vector<std::string> images() {
  std::vector<std::string> names;
  // Every file of the test binary directory whose name starts with "umip-" is one image; nothing
  // else there is run.
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_TEST_BIN_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("umip-")) names.push_back(name);
  }
  // Directory order is unspecified; sorting fixes the order of the programs in each run and of the
  // output lines.
  std::sort(names.begin(), names.end());
  return names;
}

// Every image at once under the backend: what each showed, by name.
std::map<std::string, std::string> run_all(const std::vector<std::string>& names, const std::string& backend) {
  // The run's data directory comes from data, which lives until run_all returns.
  e2e::TempDir data;
  sim::SystemOptions options;
  options.runner = sim::backend_factory(backend);
  options.bin_dir = VELMORA_BIN_DIR;
  options.data_dir = data.path().string();
  sim::Manifest manifest;
  // The whole run is bounded at 60 seconds and each program at 20, so an image that hangs ends
  // without holding up the rest.
  manifest.time_limit_seconds = 60;
  for (const std::string& name : names) {
    sim::ProgramEntry entry;
    entry.program = e2e::image(name);
    entry.settings.time_limit_seconds = 20;
    manifest.programs.push_back(entry);
  }
  // All images run in one system run, one program each, in the order of names.
  sim::SystemRun run = sim::run_system(manifest, options);
  std::map<std::string, std::string> shown;
  // Outcomes are paired with names by position, the i-th program being names[i]; with fewer
  // outcomes than names, the later names get no entry here.
  for (std::size_t i = 0; i < names.size() && i < run.programs.size(); ++i)
    shown[names[i]] = seen(run.programs[i].process);
  return shown;
}

}  // namespace

int main() {
  const std::vector<std::string> names = images();
  // ptrace runs first, then qemu, over the same names, so the two maps share their keys.
  std::map<std::string, std::string> ptrace = run_all(names, "ptrace");
  std::map<std::string, std::string> qemu = run_all(names, "qemu");
  int agree = 0, findings = 0, failed = 0;
  for (const std::string& name : names) {
    const auto finding = kFindings.find(name);
    // operator[] gives an empty string for a name a run left out, and inserts it, so two missing
    // sides compare as the same.
    const bool same = ptrace[name] == qemu[name];
    // Three cases: no finding and the same line on both sides is agreement; a finding with both
    // sides exactly as written is that finding; anything else fails, including a finding whose
    // backends now agree.
    if (finding == kFindings.end() && same) {
      ++agree;
      std::cout << "agree    " << name << ": " << qemu[name] << "\n";
    } else if (finding != kFindings.end() && ptrace[name] == finding->second.ptrace &&
               qemu[name] == finding->second.qemu) {
      ++findings;
      std::cout << "finding  " << name << ": ptrace " << ptrace[name] << "; qemu " << qemu[name] << "; "
                << finding->second.means << "\n";
    } else {
      ++failed;
      // The reason says which of the two ways the image failed, then both sides follow, indented,
      // on their own lines.
      std::cout << "FAILED   " << name << (finding == kFindings.end() ? ": no finding names the difference"
                                                                    : ": the finding no longer shows as written")
                << "\n         ptrace " << ptrace[name] << "\n         qemu   " << qemu[name] << "\n";
    }
  }
  // Every name in names is now a key of ptrace, through operator[] in the loop above, so a finding
  // missing from ptrace names an image no longer in the directory.
  for (const auto& [name, finding] : kFindings)
    if (!ptrace.count(name)) {
      ++failed;
      std::cout << "FAILED   " << name << ": a finding of an image that is gone\n";
    }
  std::cout << agree << " agree, " << findings << " findings, " << failed << " failed\n";
  // Status 0 only when nothing failed and at least one image was found; an empty directory fails
  // rather than passing with "0 agree".
  return failed == 0 && !names.empty() ? 0 : 1;
}
