#include "system/results.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// XML 1.0 text: markup characters as entities; bytes XML cannot hold
// (controls other than tab and line feed, and anything outside ASCII, which
// need not be valid UTF-8) as the visible escape \xNN.
std::string xml_text(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
      case '\t': out += char(c); break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += char(c);
        } else {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        }
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A failure's text: its reasons, then a fault's report and registers.
std::vector<std::string> failure_detail(const ProgramCase& item) {
  std::vector<std::string> lines = item.reason;
  if (!item.fault.empty()) {
    lines.push_back(item.fault);
    lines.push_back(item.registers);
  }
  return lines;
}

std::string verdict_of(const ProgramCase& item) { return !item.judged ? "child" : item.ok ? "ok" : "failed"; }

}  // namespace

void write_junit(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                 double wall_seconds) {
  std::size_t judged = 0, failed = 0;
  for (const ProgramCase& item : cases) {
    judged += item.judged ? 1 : 0;
    failed += item.judged && !item.ok ? 1 : 0;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", wall_seconds);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites tests=\"" << judged << "\" failures=\"" << failed << "\" time=\"" << time << "\">\n";
  out << "  <testsuite name=\"" << xml_text(suite) << "\" tests=\"" << judged << "\" failures=\"" << failed
      << "\" time=\"" << time << "\">\n";
  for (const ProgramCase& item : cases) {
    out << "    <testcase classname=\"" << xml_text(suite) << "\" name=\"" << xml_text(item.name) << "\">\n";
    if (!item.judged)
      out << "      <skipped message=\"" << xml_text(item.expected) << "; ended " << xml_text(item.ended)
          << "\"/>\n";
    else if (!item.ok)
      out << "      <failure message=\"ended " << xml_text(item.ended) << ", expected " << xml_text(item.expected)
          << "\">" << xml_text(joined(failure_detail(item))) << "</failure>\n";
    out << "      <properties><property name=\"ended\" value=\"" << xml_text(item.ended)
        << "\"/><property name=\"expected\" value=\"" << xml_text(item.expected) << "\"/><property name=\"pid\" value=\""
        << item.pid << "\"/>";
    if (!item.fault.empty()) out << "<property name=\"fault\" value=\"" << xml_text(item.fault) << "\"/>";
    out << "</properties>\n";
    out << "      <system-out>" << xml_text(item.console) << "</system-out>\n";
    if (!item.fault.empty())
      out << "      <system-err>" << xml_text(item.fault + "\n" + item.registers + "\n") << "</system-err>\n";
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

void write_json(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                double wall_seconds) {
  using json = nlohmann::json;
  json document = {{"suite", suite}, {"wall_seconds", wall_seconds}, {"cases", json::array()}};
  std::size_t passed = 0, failed = 0;
  for (const ProgramCase& item : cases) {
    if (item.judged) (item.ok ? passed : failed) += 1;
    document["cases"].push_back({{"program", item.name},
                                 {"pid", item.pid},
                                 {"judged", item.judged},
                                 {"verdict", verdict_of(item)},
                                 {"ended", item.ended},
                                 {"expected", item.expected},
                                 {"reason", item.reason},
                                 {"fault", item.fault},
                                 {"registers", item.registers},
                                 {"console", item.console}});
  }
  document["passed"] = passed;
  document["failed"] = failed;
  // A program's console need not be UTF-8: invalid bytes become U+FFFD.
  out << document.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void write_tap(std::ostream& out, const std::vector<ProgramCase>& cases) {
  std::size_t count = 0;
  for (const ProgramCase& item : cases) count += item.judged ? 1 : 0;
  out << "TAP version 13\n1.." << count << "\n";
  std::size_t number = 0;
  for (const ProgramCase& item : cases) {
    if (!item.judged) continue;
    out << (item.ok ? "ok " : "not ok ") << ++number << " - " << item.name << "\n";
    if (item.ok) continue;
    out << "  ---\n  ended: \"" << item.ended << "\"\n  expected: \"" << item.expected << "\"\n  reason:\n";
    for (const std::string& line : item.reason) out << "    - " << nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    if (!item.fault.empty()) out << "  fault: " << nlohmann::json(item.fault).dump() << "\n";
    out << "  ...\n";
  }
}

}  // namespace sim
