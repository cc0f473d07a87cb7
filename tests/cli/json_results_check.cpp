// Reads a results file velmora-sim wrote with --json and checks it against
// the case given on the command line:
//   json_results_check FILE PROGRAM VERDICT ENDED CONSOLE [REASON-PART [FAULT-PART]]
// (a FAULT-PART is looked for in the case's one-line fault report, whose
// register dump must then hold rip). Exits 0 when the file parses, holds exactly one case for PROGRAM with
// those fields, and the passed/failed counts agree with the cases.
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: json_results_check FILE PROGRAM VERDICT ENDED CONSOLE [REASON-PART [FAULT-PART]]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    std::cerr << "FAIL " << argv[1] << " does not parse: " << error.what() << "\n";
    return 1;
  }
  std::size_t passed = 0, failed = 0, found = 0;
  bool ok = true;
  for (const auto& item : document.at("cases")) {
    std::string verdict = item.at("verdict").get<std::string>();
    passed += verdict == "ok" ? 1 : 0;
    failed += verdict == "failed" ? 1 : 0;
    if (item.at("program") != argv[2]) continue;
    ++found;
    auto expect = [&](const char* key, const std::string& want) {
      if (item.at(key) == want) return;
      std::cerr << "FAIL " << argv[2] << ": " << key << " is " << item.at(key) << ", expected \"" << want << "\"\n";
      ok = false;
    };
    expect("verdict", argv[3]);
    expect("ended", argv[4]);
    expect("console", argv[5]);
    if (argc > 6) {
      bool said = false;
      for (const auto& line : item.at("reason")) said = said || line.get<std::string>().find(argv[6]) != std::string::npos;
      if (!said) {
        std::cerr << "FAIL " << argv[2] << ": no reason says \"" << argv[6] << "\": " << item.at("reason") << "\n";
        ok = false;
      }
    }
    if (argc > 7) {
      const std::string fault = item.at("fault").get<std::string>();
      if (fault.find(argv[7]) == std::string::npos ||
          item.at("registers").get<std::string>().find("rip 0x") == std::string::npos) {
        std::cerr << "FAIL " << argv[2] << ": fault " << item.at("fault") << " and registers " << item.at("registers")
                  << ", expected \"" << argv[7] << "\" and rip\n";
        ok = false;
      }
    }
  }
  if (found != 1) {
    std::cerr << "FAIL " << found << " cases for " << argv[2] << "\n";
    ok = false;
  }
  if (document.at("passed") != passed || document.at("failed") != failed) {
    std::cerr << "FAIL the counts disagree with the cases\n";
    ok = false;
  }
  if (ok) std::cout << "ok   " << argv[2] << " in " << argv[1] << "\n";
  return ok ? 0 : 1;
}
