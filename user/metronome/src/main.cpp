// metronome: the tick service. Each pass of its endless loop answers one
// "stat" request on channel 2 with the pass count (8 bytes, little-endian) on
// channel 3 and checks the clock. It prints "METRONOME-READY\n" once,
// "METRONOME-SERVED n=<served>\n" after each reply the kernel took, and
// "METRONOME-ALIVE tick=<t> passes=<p> served=<s>\n" every 200 ticks. It never
// exits; an overflow of its counters or of the clock arithmetic panics.
#include "lib.hpp"

using namespace basalt;

namespace {
constexpr u64 REQUEST_CHANNEL = 2;
constexpr u64 REPLY_CHANNEL = 3;
constexpr u64 LIVENESS_PERIOD = 200;  // ticks
}  // namespace

extern "C" [[noreturn]] void _start() {
  write("METRONOME-READY\n"_b);
  u64 passes = 0;
  u64 served = 0;
  u8 request_storage[64] = {};
  const MutBytes request(request_storage);
  u64 next_liveness = checked_add(uptime_ticks(), LIVENESS_PERIOD);

  for (;;) {
    // Raised before the request is read, so every reply carries at least 1.
    passes = checked_add(passes, 1);

    const u64 r = msg_recv(REQUEST_CHANNEL, request);
    if (r != ERR_TIMED_OUT && r <= request.size() && request.first(r).equals("stat"_b)) {
      u8 reply_storage[8] = {};
      const MutBytes reply(reply_storage);
      for (u64 i = 0; i < reply.size(); ++i) reply[i] = u8(passes >> (8 * i));
      // A refused reply, timed out or any other error, is dropped: no retry,
      // not counted, no served line claiming a reply that was not delivered.
      if (!is_error(msg_send(REPLY_CHANNEL, reply))) {
        served = checked_add(served, 1);
        write("METRONOME-SERVED n="_b);
        write_u64(served);
        write("\n"_b);
      }
    }

    // The next line is due one period after this reading, not after the
    // previous deadline: a late pass shifts every later line.
    const u64 now = uptime_ticks();
    if (now >= next_liveness) {
      next_liveness = checked_add(now, LIVENESS_PERIOD);
      write("METRONOME-ALIVE tick="_b);
      write_u64(now);
      write(" passes="_b);
      write_u64(passes);
      write(" served="_b);
      write_u64(served);
      write("\n"_b);
    }

    yield_now();
  }
}
