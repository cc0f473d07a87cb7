// velmora-sim defects: the catalogue of kernel defects, one "NAME  description" a line.
#include <iostream>
#include <memory>

#include "cli/common.hpp"
#include "defects/catalogue.hpp"

namespace sim::cli {

// The catalogue comes from defect_catalogue() at run time, so this command never changes when a
// defect is added; the exit status is always 0 once parsing succeeded.
Command add_defects_command(CLI::App& app) {
  // The flag lives on the heap and is shared with the run lambda, because the parser writes it
  // after this function has returned.
  auto verbose = std::make_shared<bool>(false);
  CLI::App* command = app.add_subcommand("defects", "list the kernel defects that --defect switches on");
  command->footer("Exit status:\n  0  listed\n  2  usage error\n");
  command->add_flag("--catchers", *verbose, "add each defect's family and the programs meant to catch it");
  return {command, [verbose] {
            for (const DefectInfo& info : defect_catalogue()) {
              std::cout << info.name << "  " << info.description;
              if (*verbose) {
                std::cout << "  [" << info.facility << "; caught by: ";
                // With no catchers this text stands alone and the loop below prints nothing,
                // giving e.g. "[fs; caught by: none, a known gap]".
                if (info.catchers.empty()) std::cout << "none, a known gap";
                for (std::size_t i = 0; i < info.catchers.size(); ++i)
                  std::cout << (i ? ", " : "") << info.catchers[i];
                // Only the first side effect carries the "; as a side effect: " lead-in, later
                // ones a comma; with none, nothing is added before the closing bracket.
                for (std::size_t i = 0; i < info.side_effects.size(); ++i)
                  std::cout << (i ? ", " : "; as a side effect: ") << info.side_effects[i];
                std::cout << "]";
              }
              std::cout << "\n";
            }
            return 0;
          }};
}

}  // namespace sim::cli
