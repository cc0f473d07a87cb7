/*
 * Implements raw_syscall for host tests: each call is recorded with its number, its three
 * arguments and copies of the memory its address arguments name, sized by the shape calls.def
 * gives each argument, then answered from a queue of scripted results, or 0 when the queue is
 * empty. A call to exit becomes a longjmp back to the recording::run that set detail::exit_target,
 * unless let_exit_return has asked for exit to return like any call and for each call number to be
 * written to a descriptor. All of this state is file-level and outlives each test, so callers
 * reset it before every case.
 */
#include "recording_gate.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>

#include <unistd.h>

namespace recording {

namespace detail {
std::jmp_buf* exit_target = nullptr;
u64 exit_status = 0;
}  // namespace detail

namespace {

// Only the address and descriptor shapes lead to a copy in bytes_named; every other shape yields
// length 0 and so no bytes.
enum class Shape { none, value, in_addr, out_addr, len, entries, desc_in, desc_out, addr4_out };

struct Entry {
  u64 number;
  Shape shapes[3];
};

// calls.def lists each call as CALL(...); defining CALL here keeps only the number and the three
// argument shapes of each.
constexpr Entry CALL_TABLE[] = {
#define CALL(number, name, kind, a0, a1, a2) {number, {Shape::a0, Shape::a1, Shape::a2}},
#include "calls.def"
#undef CALL
};

// Linear search; a number missing from the table is still recorded, but with no bytes copied.
const Entry* find(u64 number) {
  for (const Entry& entry : CALL_TABLE)
    if (entry.number == number) return &entry;
  return nullptr;
}

// Far beyond any buffer basalt or a program passes; refusing to copy more
// keeps a wrong length from reading half the address space.
constexpr u64 COPY_LIMIT = 1 << 20;

// A null address, a zero length and a length over COPY_LIMIT all give an empty copy, so an empty
// bytes[i] does not tell which of these it was.
std::vector<u8> copy_of(u64 address, u64 length) {
  if (address == 0 || length == 0 || length > COPY_LIMIT) return {};
  const u8* from = reinterpret_cast<const u8*>(address);
  return std::vector<u8>(from, from + length);
}

// An address argument's length comes from the argument after it: taken as bytes, or times 8 when
// that argument counts entries (16 entries copy 128 bytes); descriptors copy sizeof(BufferDesc)
// and addr4_out copies 4.
u64 bytes_named(const Entry& entry, int arg, const u64 (&args)[3]) {
  switch (entry.shapes[arg]) {
    case Shape::in_addr:
    case Shape::out_addr:
      if (arg + 1 < 3 && entry.shapes[arg + 1] == Shape::entries) return args[arg + 1] * 8;
      return arg + 1 < 3 ? args[arg + 1] : 0;
    case Shape::desc_in:
    case Shape::desc_out:
      return sizeof(basalt::BufferDesc);
    case Shape::addr4_out:
      return 4;
    default:
      return 0;
  }
}

// File-level state shared by raw_syscall and the functions below; reset clears all four.
std::vector<Call> recorded;
std::deque<u64> script;
bool exit_returns = false;
int report_fd = -1;

}  // namespace

void reset() {
  recorded.clear();
  script.clear();
  exit_returns = false;
  report_fd = -1;
}

void answer(u64 result) { script.push_back(result); }

const std::vector<Call>& calls() { return recorded; }

std::string console() {
  std::string out;
  for (const Call& call : recorded)
    if (call.number == 0) out += call.text(1);
  return out;
}

void let_exit_return(int fd) {
  exit_returns = true;
  report_fd = fd;
}

}  // namespace recording

// Replaces gate.cpp; the recording state above is this file's own.
namespace basalt {

u64 raw_syscall(u64 number, u64 a0, u64 a1, u64 a2) {
  using namespace recording;
  recording::Call call;
  call.number = number;
  call.args[0] = a0;
  call.args[1] = a1;
  call.args[2] = a2;
  if (const Entry* entry = find(number))
    for (int i = 0; i < 3; ++i) call.bytes[i] = copy_of(call.args[i], bytes_named(*entry, i, call.args));
  recorded.push_back(call);
  // The report is written before exit is handled, so the exit call's number also reaches the
  // watching parent; a short write aborts the process.
  if (report_fd >= 0 && ::write(report_fd, &number, sizeof number) != sizeof number) std::abort();

  if (number == u64(basalt::Call::exit) && !exit_returns) {
    if (recording::detail::exit_target == nullptr) {
      // basalt would spin for ever; fail loudly instead.
      std::fprintf(stderr, "exit(%lu) outside recording::run\n", a0);
      std::abort();
    }
    recording::detail::exit_status = a0;
    std::longjmp(*recording::detail::exit_target, 1);
  }

  // Scripted answers are used first in, first out, each by one call.
  if (script.empty()) return 0;
  const u64 result = script.front();
  script.pop_front();
  return result;
}

}  // namespace basalt
