// A stand-in for basalt's gate on the host: every call is recorded with its
// number, its arguments and a copy of the bytes each pointer argument points
// to (taken during the call, while basalt's stack records still exist), and
// answered from a script. exit (call 1) leaves the code under test through
// longjmp, so basalt's spin loop after exit is never reached.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "lib.hpp"

namespace recording {

using basalt::u64;
using basalt::u8;

struct Call {
  u64 number = 0;
  u64 args[3] = {};
  // bytes[i]: what args[i] pointed to, by the call table's argument shape;
  // empty when args[i] is no address.
  std::vector<u8> bytes[3];

  std::string text(int arg) const { return std::string(bytes[arg].begin(), bytes[arg].end()); }
};

// Forgets recorded calls and scripted answers.
void reset();
// The next call answers `result`; unscripted calls answer 0.
void answer(u64 result);
const std::vector<Call>& calls();
// Concatenation of the text of every recorded console write.
std::string console();

struct Outcome {
  bool exited = false;
  u64 status = 0;
};

// For the one test that needs basalt to see the kernel return from exit:
// exit then returns like any call, and every call's number is also written
// to `report_fd` (8 bytes each), so a forked child can be watched.
void let_exit_return(int report_fd);

namespace detail {
extern std::jmp_buf* exit_target;
extern u64 exit_status;
}  // namespace detail

// Runs body; reports whether it ended by an exit call and with which status.
template <typename Body>
Outcome run(Body&& body) {
  std::jmp_buf target;
  detail::exit_target = &target;
  if (setjmp(target) == 0) {
    body();
    detail::exit_target = nullptr;
    return {false, 0};
  }
  detail::exit_target = nullptr;
  return {true, detail::exit_status};
}

}  // namespace recording
