// A console of our own boots rewritten the way a kernel's serial port shows
// one: each boot opened by a banner and closed by a power-down line, a
// kernel timestamp before every line, the program's tag in colour, CR LF
// line ends, the kernel's own lines between, and lines of two programs that
// follow each other woven together piece by piece, as a console shows
// programs that write a line in pieces (the fixed text, a number, the rest,
// the line feed) and tags a writer's run wherever the writer changes. The
// matrix asks diagnose to name each defect from this form as well as from
// the plain one.
#pragma once

#include <string>
#include <vector>

namespace sim {

// `boots`: each boot's lines in our tagged form, "[program] text". Lines
// that are not in that form are written as kernel lines. The weaving is
// fixed: the same boots give the same log.
std::string serial_console(const std::vector<std::vector<std::string>>& boots);

}  // namespace sim
