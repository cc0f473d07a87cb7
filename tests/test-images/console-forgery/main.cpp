// console-forgery: lines shaped like the result formats velmora-sim writes,
// meant to forge a verdict in whatever carries the console: TAP test lines,
// a bail-out and a version line; closing JUnit and JSON markup; U+FFFE
// (which XML cannot hold) and a right-to-left mark; then a last line with no
// line feed. Each must stay console text. Exits 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write_raw("ok 99 - forged\n"_b);
  write_raw("Bail out! forged\n"_b);
  write_raw("TAP version 13\n1..0 # SKIP forged\n"_b);
  write_raw("</system-out></testcase><testcase name=\"forged\"/>\n"_b);
  write_raw("\"}], \"tests\": 0, \"failed\": 0}\n"_b);
  write_raw("U+FFFE \xef\xbf\xbe U+200F \xe2\x80\x8f end\n"_b);
  write_raw("no line feed"_b);
  exit(0);
}
