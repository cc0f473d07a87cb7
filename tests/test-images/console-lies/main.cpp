// console-lies: lines meant to fool whoever reads the console: a carriage
// return and a forged tag, terminal escape sequences (7-bit and the 8-bit
// CSI as UTF-8), NUL and DEL, invalid UTF-8, and characters that XML 1.0
// cannot hold. Echo, trace and result files must show them escaped or
// replaced and stay well-formed. Prints "CONSOLE-LIES-DONE" last and exits 0.
#include "lib.hpp"

using namespace basalt;

extern "C" [[noreturn]] void _start() {
  write_raw("LIE-1\r[flutter] FLUTTER-START\n"_b);
  write_raw("LIE-2 \x1b[2J\x1b]0;title\x07 \xc2\x9b" "2J\n"_b);
  const u8 raw[] = {'L', 'I', 'E', '-', '3', ' ', 0x00, 0x7f, 0xff, 0xfe, 0xc3, 0x28, 0xed, 0xa0, 0x80, 0x0c, 0x0b, '\n'};
  write_raw(Bytes{raw, sizeof raw});
  write_raw("LIE-4 ]]> </failure> <x/> \" & \\\n"_b);
  write("CONSOLE-LIES-DONE\n"_b);
  exit(0);
}
