// velmora-sim list: the programs of the system, each with its purpose, its
// profile and the end the built-in manifest expects of it.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "model/calls.hpp"
#include "model/result.hpp"
#include "system/report.hpp"

namespace sim::cli {

namespace {

struct ListFlags {
  std::string bin_dir;
  bool calls = false;
  bool errors = false;
};

// The column text for an argument shape in the --calls table; "?" covers a value outside the
// listed shapes.
const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::none: return "-";
    case Shape::value: return "value";
    case Shape::in_addr: return "in_addr";
    case Shape::out_addr: return "out_addr";
    case Shape::len: return "len";
    case Shape::entries: return "entries";
    case Shape::desc_in: return "desc_in";
    case Shape::desc_out: return "desc_out";
    case Shape::addr4_out: return "addr4_out";
  }
  return "?";
}

// With --calls or --errors only those tables are printed and the bin folder is never read; with
// neither, the program list is printed.
int list(const ListFlags& flags) {
  // --calls and --errors together print both tables, a blank line apart.
  if (flags.calls) {
    std::cout << "number  name  rdi  rsi  rdx\n";
    for (const CallInfo& info : all_calls())
      std::cout << info.number << "  " << info.name << "  " << shape_name(info.args[0]) << "  "
                << shape_name(info.args[1]) << "  " << shape_name(info.args[2]) << "\n";
  }
  if (flags.calls && flags.errors) std::cout << "\n";
  if (flags.errors) {
    std::cout << "number  name  meaning\n";
    for (const ErrorInfo& error : all_errors())
      std::cout << "-" << (~error.code + 1) << "  " << error.name << "  " << error.meaning << "\n";
  }
  if (flags.calls || flags.errors) return 0;
  // An empty --bin-dir means the folder beside the executable.
  std::string bin_dir = flags.bin_dir.empty() ? default_bin_dir() : flags.bin_dir;
  // The image names found in the bin folder go beside the built-in manifest to print_program_list.
  print_program_list(std::cout, builtin_manifest(), image_names(bin_dir));
  return 0;
}

}  // namespace

Command add_list_command(CLI::App& app) {
  // Shared with the run lambda, since the parser writes the flags after this function has
  // returned.
  auto flags = std::make_shared<ListFlags>();
  CLI::App* list_app = app.add_subcommand("list", "list the programs: purpose, profile and expected end");
  list_app->footer("Exit status:\n  0  listed\n  2  usage error\n");
  list_app->add_option("--bin-dir", flags->bin_dir, "folder of the system's program images")
      ->check(CLI::ExistingDirectory);
  list_app->add_flag("--calls", flags->calls, "list the calls instead: number, name and argument shapes");
  list_app->add_flag("--errors", flags->errors, "list the error codes instead: number, name and meaning");
  return {list_app, [flags] { return list(*flags); }};
}

}  // namespace sim::cli
