// A call as one line of text: its name and decoded arguments (text and
// records read from the caller's memory, by the shapes of calls.def), then
// its result and the bytes it stored.
#pragma once

#include <cstddef>
#include <string>

#include "model/memory.hpp"
#include "model/shapes.hpp"
#include "model/text.hpp"

namespace sim {

// "write(1, \"FLUTTER-START\\n\", 14)"; an unassigned number shows as
// "call_41(...)". Records are decoded ("{width=50, height=50, x=0, y=0,
// title=\"x\"}", "{address=10.0.2.2, port=7, payload=...}"), and so are kinds,
// masks of kinds and rights ("file_read|network", "grant|use"). Read the
// memory before the call is carried out.
std::string describe_call(u64 number, const Args& args, Memory& memory, std::size_t limit = 64);

// " = 14", " = -8 ERR_DENIED (the caller lacks the right)",
// " = 12 -> \"velmora 0.8\\n\"": the result and, for a successful call that
// fills a buffer, what it now holds (the interface, device and datagram
// records decoded); cap_check's kind by its name.
std::string describe_result(u64 number, const Args& args, u64 result, Memory& memory, std::size_t limit = 64);

// A result: a number, or an error as its number, name and meaning.
std::string describe_value(u64 value);

}  // namespace sim
