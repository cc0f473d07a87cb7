/*
 * Writes a run's cases in three formats a CI system reads: JUnit XML, JSON and TAP. Each writer
 * walks the same vector of ProgramCase in order, and the two with totals take them from
 * count_results, so the headline counts always agree with the cases listed. Every string a program
 * or file supplied goes through escaped() first, and the XML, TAP and YAML helpers then protect
 * only their format's own syntax on top of that. JSON also carries the raw bytes of the name and
 * console in base64, for readers that need them exact.
 */
#include "system/results.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// Markup characters as entities. The text has been through escaped() first,
// so it holds no character XML 1.0 forbids, not even as a reference.
std::string xml_markup(std::string_view text) {
  std::string out;
  // Only the four characters that close or open markup in this output are replaced; every
  // attribute here is written in double quotes, so an apostrophe is left as it is.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One line of supplied text as an XML attribute value or text.
std::string xml_line(std::string_view text) { return xml_markup(escaped(text)); }

std::string joined(const std::vector<std::string>& lines, const std::string& between) {
  std::string text;
  // The separator goes in only once text is non-empty, so a single line comes back unchanged and
  // an empty vector gives an empty string.
  for (const std::string& line : lines) text += (text.empty() ? "" : between) + line;
  return text;
}

// A failure's text: its reasons, then a fault's report and registers.
std::vector<std::string> failure_detail(const ProgramCase& item) {
  // The reasons come first; the fault's report and its register dump are added only when there was
  // a fault, and the registers always follow the report.
  std::vector<std::string> lines = item.reason;
  if (!item.fault.empty()) {
    lines.push_back(item.fault);
    lines.push_back(item.registers);
  }
  return lines;
}

// What differed, in one line: the reasons (console, end, calls), else the
// end against the expected one.
std::string failure_message(const ProgramCase& item) {
  if (!item.reason.empty()) return joined(item.reason, "; ");
  // With no reasons recorded, the ends are compared instead, e.g. ended "exit 1" and expected
  // "exit 0" give "ended exit 1, expected exit 0".
  return "ended " + item.ended + ", expected " + item.expected;
}

// A child is reported as "child" whatever its ok flag says, because it is judged through its
// parent.
std::string verdict_of(const ProgramCase& item) { return !item.judged ? "child" : item.ok ? "ok" : "failed"; }

std::string seconds_text(double seconds) {
  char text[32];
  // Three decimals, rounded by printf, e.g. 1.23456 becomes "1.235"; the buffer is far larger than
  // any double printed this way needs.
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes yields four digits, padding included, so the size is known
  // in advance: 2 bytes reserve (2 + 2) / 3 * 4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Each byte is cast to uint8_t before widening so that a char of 0x80 or above is not
    // sign-extended into the high bits of the group.
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[at])) << 16;
    if (at + 1 < bytes.size()) group |= std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
    if (at + 2 < bytes.size()) group |= std::uint8_t(bytes[at + 2]);
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    // A missing second or third byte becomes "=", e.g. "Ma" gives the group 0x4D6100 and the
    // digits 19, 22, 4, so "TWE=".
    out += at + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// A TAP description: escaped, and "#" as "\#" so that no name reads as a
// directive (TAP version 13).
std::string tap_text(std::string_view text) {
  std::string out;
  // The backslash is added after escaped() has run, so escaped() never sees it and cannot alter
  // it.
  for (char c : escaped(text)) {
    if (c == '#') out += '\\';
    out += c;
  }
  return out;
}

// A YAML scalar: a JSON string of escaped text (JSON strings are YAML).
std::string yaml_text(std::string_view text) { return nlohmann::json(escaped(text)).dump(); }

}  // namespace

// Each case lands in exactly one of skipped, passed or failed, so those three always add up to
// tests.
ResultCounts count_results(const std::vector<ProgramCase>& cases) {
  ResultCounts counts;
  counts.tests = cases.size();
  for (const ProgramCase& item : cases) {
    if (!item.judged) ++counts.skipped;
    else if (item.ok) ++counts.passed;
    else ++counts.failed;
  }
  return counts;
}

void write_junit(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                 double wall_seconds) {
  // The same totals string is put on both <testsuites> and <testsuite>, since this writes a single
  // suite; errors is always 0, because every failure here is a failed verdict.
  ResultCounts counts = count_results(cases);
  std::string totals = "tests=\"" + std::to_string(counts.tests) + "\" failures=\"" + std::to_string(counts.failed) +
                       "\" errors=\"0\" skipped=\"" + std::to_string(counts.skipped) + "\" time=\"" +
                       seconds_text(wall_seconds) + "\"";
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites " << totals << ">\n";
  out << "  <testsuite name=\"" << xml_line(suite) << "\" " << totals << ">\n";
  for (const ProgramCase& item : cases) {
    out << "    <testcase classname=\"" << xml_line(suite) << "\" name=\"" << xml_line(item.name) << "\" time=\""
        << seconds_text(item.seconds) << "\">\n";
    // A child gets <skipped> naming its parent, a failed case gets <failure>, and a case that
    // holds gets neither.
    if (!item.judged)
      out << "      <skipped message=\"judged through " << xml_line(item.parent) << "; ended " << xml_line(item.ended)
          << "\"/>\n";
    else if (!item.ok)
      out << "      <failure message=\"" << xml_line(failure_message(item)) << "\">"
          << xml_markup(escaped_lines(joined(failure_detail(item), "\n"))) << "</failure>\n";
    // The properties are written for every case, so ended, expected and pid appear even for
    // children and for cases that hold.
    out << "      <properties><property name=\"ended\" value=\"" << xml_line(item.ended)
        << "\"/><property name=\"expected\" value=\"" << xml_line(item.expected) << "\"/><property name=\"pid\" value=\""
        << item.pid << "\"/>";
    if (!item.fault.empty()) out << "<property name=\"fault\" value=\"" << xml_line(item.fault) << "\"/>";
    out << "</properties>\n";
    // The console is escaped line by line, so its line feeds survive inside <system-out>, unlike
    // the single-line attribute values.
    out << "      <system-out>" << xml_markup(escaped_lines(item.console)) << "</system-out>\n";
    if (!item.fault.empty())
      out << "      <system-err>" << xml_markup(escaped_lines(item.fault + "\n" + item.registers + "\n"))
          << "</system-err>\n";
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

void write_json(std::ostream& out, const std::string& suite, const std::vector<ProgramCase>& cases,
                double wall_seconds) {
  using json = nlohmann::ordered_json;  // keys in the order documented
  ResultCounts counts = count_results(cases);
  // The totals come first in the document, before the cases they count.
  json document = {{"suite", escaped(suite)},
                   {"tests", counts.tests},
                   {"passed", counts.passed},
                   {"failed", counts.failed},
                   {"skipped", counts.skipped},
                   {"wall_seconds", wall_seconds},
                   {"cases", json::array()}};
  for (const ProgramCase& item : cases) {
    json reasons = json::array();
    for (const std::string& reason : item.reason) reasons.push_back(escaped(reason));
    document["cases"].push_back({{"program", escaped(item.name)},
                                 {"program_base64", base64(item.name)},
                                 {"pid", item.pid},
                                 {"judged", item.judged},
                                 {"verdict", verdict_of(item)},
                                 {"parent", item.judged ? json(nullptr) : json(escaped(item.parent))},
                                 {"ended", escaped(item.ended)},
                                 {"expected", escaped(item.expected)},
                                 {"reason", reasons},
                                 {"fault", escaped(item.fault)},
                                 {"registers", escaped_lines(item.registers)},
                                 {"seconds", item.seconds},
                                 {"console", escaped_lines(item.console)},
                                 {"console_base64", base64(item.console)}});
  }
  // Every string went through escaped(), so the text is valid UTF-8: a
  // strict dump cannot fail, and nothing is replaced.
  out << document.dump(2) << "\n";
}

// Numbers run from 1 in the order of the cases, and the plan "1..N" is written after the last test
// line, so N is simply how many lines were written.
void write_tap_plan(std::ostream& out, const std::vector<ProgramCase>& cases) {
  std::size_t number = 0;
  for (const ProgramCase& item : cases) {
    ++number;
    if (!item.judged) {
      // A child is an "ok" line with a SKIP directive; the name's own "#" characters were escaped
      // by tap_text, so this is the only directive on the line.
      out << "ok " << number << " - " << tap_text(item.name) << " # SKIP judged through " << tap_text(item.parent)
          << "\n";
      continue;
    }
    out << (item.ok ? "ok " : "not ok ") << number << " - " << tap_text(item.name) << "\n";
    if (item.ok) continue;
    // Only a failed case gets the YAML block between "---" and "...", indented two spaces under
    // its test line.
    out << "  ---\n  message: " << yaml_text(failure_message(item)) << "\n  ended: " << yaml_text(item.ended)
        << "\n  expected: " << yaml_text(item.expected) << "\n  reason:\n";
    for (const std::string& line : item.reason) out << "    - " << yaml_text(line) << "\n";
    if (!item.fault.empty()) out << "  fault: " << yaml_text(item.fault) << "\n";
    out << "  ...\n";
  }
  out << "1.." << number << "\n";
}

}  // namespace sim
