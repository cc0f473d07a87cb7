// Weighing the catalogue's defects against what a log shows.
//
// A defect is weighed only when one of its signs shows: a line it makes a
// program print (counted in each boot, or across boots for a program whose
// line depends on an earlier boot). A sign that rests on a line not having
// come (at most, exactly, a program's last line) speaks only where the log
// shows the boot long enough. A program a sign points to differs.
//
// A defect accounts for a program that differs when one of its signs shows
// there, or when the program is one meant to catch it and none of its signs
// speaks of that program. It is contradicted by a program it has signs for
// that shows some other wrong line (the telling marker of another fault),
// and by a program meant to catch it that was seen to the end and holds. It
// matches when it accounts for every program with a wrong line and nothing
// contradicts it: those are the suspects, ranked by the share of their signs
// the log shows, equal shares sharing a rank. The others are partial, never
// ranked as suspects. With no match, the log names a fault outside the
// catalogue, and the facilities whose programs differ are where to look: a
// program's facility is the family of the defects it is meant to catch.
#pragma once

#include <vector>

#include "defects/diagnose.hpp"
#include "defects/log_judge.hpp"

namespace sim {

struct Weighing {
  std::vector<Suspect> suspects;
  std::vector<Suspect> partial;
  bool no_match = false;
  std::vector<Facility> facilities;
};

// Also marks the programs a sign points to as differing. `left_out`: weigh
// the catalogue without these, as if they were faults it does not hold.
Weighing weigh_defects(const ReadLog& log, std::vector<ProgramJudgement>& judgements,
                       const std::vector<Defect>& left_out = {});

}  // namespace sim
