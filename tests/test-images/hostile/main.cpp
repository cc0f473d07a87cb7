// hostile: garbage for every call number. Each number from 0 to 40 (but
// exit) and a few huge ones gets argument sets whose addresses are unusable
// (page 0, the top of the address space, a range that wraps, a kernel
// address) and sets with absurd lengths from a good address; then a console
// write runs from the stack past its top. Every call with
// an address argument must answer an error to an unusable address, and every
// unassigned number must answer an error; a kernel that crashed, hung or
// wrote past a buffer would not let this program reach its end. A passing
// run prints "HOSTILE-DONE\n" and exits 0; each accepted garbage call prints
// "HOSTILE-ACCEPTED call=<n> case=<k> result=<r>\n" and the exit status is 1.
#include "lib.hpp"

using namespace basalt;

namespace {

// Whether a shape of calls.def is an address the kernel reads or fills.
constexpr bool kAddr_none = false, kAddr_value = false, kAddr_len = false, kAddr_entries = false;
constexpr bool kAddr_in_addr = true, kAddr_out_addr = true, kAddr_desc_in = true, kAddr_desc_out = true,
               kAddr_addr4_out = true;

struct CallShape {
  u64 number;
  bool takes_address;
};

constexpr CallShape kCalls[] = {
#define CALL(number, name, kind, a0, a1, a2) {number, kAddr_##a0 || kAddr_##a1 || kAddr_##a2},
#include "calls.def"
#undef CALL
};

constexpr u64 kExtraNumbers[] = {64, 0x100000000, 0x8000000000000000, ~u64{0}};
constexpr u64 kLastSmallNumber = 40;
constexpr u64 kUnusableCases = 5;  // cases below this index have only unusable addresses
constexpr u64 kCases = 9;
constexpr u64 kSpareChannel = 15;

// Argument set k; `good` is a usable stack address.
void arguments(u64 k, u64 good, u64 (&args)[3]) {
  constexpr u64 kHuge = u64{1} << 62;
  constexpr u64 kPastStack = 64 * 4096;
  const u64 sets[kCases][3] = {
      {0x10, 0x10, 0x10},                                   // page 0
      {~u64{0}, ~u64{0}, ~u64{0}},                          // top of the address space
      {0xFFFFFFFFFFFFFFF0, 0x40, 0xFFFFFFFFFFFFFFF0},       // a range that wraps
      {0xFFFF800000000000, 8, 0xFFFF800000000000},          // a kernel address
      {1, 0x10, 0x10},                                      // stream/channel 1, page-0 buffer
      {good, kHuge, good},                                  // absurd length, good address
      {1, good, kHuge},
      {good, kPastStack, good},                             // runs off the stack's end
      {0, 0, 0},
  };
  args[0] = sets[k][0];
  args[1] = sets[k][1];
  args[2] = sets[k][2];
}

// Message calls take their channel from the first argument. Small channel
// numbers go to 15, which no program of the system uses, so that this image
// never takes or adds a message of the services it may run beside.
void keep_off_system_channels(u64 number, u64 (&args)[3]) {
  bool message = number == u64(Call::msg_send) || number == u64(Call::msg_recv);
  if (message && args[0] < kSpareChannel) args[0] = kSpareChannel;
}

bool takes_address(u64 number, bool& assigned) {
  for (const CallShape& call : kCalls)
    if (call.number == number) {
      assigned = true;
      return call.takes_address;
    }
  assigned = false;
  return false;
}

// Tries every argument set on one number; returns how many were accepted
// where an error was required.
u64 try_number(u64 number, u64 good) {
  bool assigned = false;
  bool address = takes_address(number, assigned);
  u64 accepted = 0;
  for (u64 k = 0; k < kCases; ++k) {
    u64 args[3] = {};
    arguments(k, good, args);
    keep_off_system_channels(number, args);
    u64 result = raw_syscall(number, args[0], args[1], args[2]);
    bool must_fail = !assigned || (address && k < kUnusableCases);
    if (must_fail && !is_error(result)) {
      write("HOSTILE-ACCEPTED call="_b);
      write_u64(number);
      write(" case="_b);
      write_u64(k);
      write(" result="_b);
      write_u64(result);
      write("\n"_b);
      accepted = checked_add(accepted, 1);
    }
  }
  return accepted;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
  u8 buffer[256] = {};
  u64 good = u64(&buffer[0]);
  u64 accepted = 0;
  for (u64 number = 0; number <= kLastSmallNumber; ++number) {
    if (number == u64(Call::exit)) continue;
    accepted = checked_add(accepted, try_number(number, good));
  }
  for (u64 number : kExtraNumbers) accepted = checked_add(accepted, try_number(number, good));
  // A console write that starts in the stack and runs past its top is
  // unreadable as a whole: an error, and not a byte of it on the console.
  u64 straddling = raw_syscall(u64(Call::write), 1, good, 64 * 4096);
  if (!is_error(straddling)) {
    write("HOSTILE-ACCEPTED straddling write result="_b);
    write_u64(straddling);
    write("\n"_b);
    accepted = checked_add(accepted, 1);
  }
  if (accepted != 0) exit(1);
  write("HOSTILE-DONE\n"_b);
  exit(0);
}
