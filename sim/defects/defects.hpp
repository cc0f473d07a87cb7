// A set of named kernel defects switched on in the stand-in kernel. Each
// defect is a fault of a whole facility (the store, the network, the
// capabilities, the channels, the platform, the supervisor), carried out
// where that fault would live in a real kernel: in the kernel model through
// its facilities' fault settings, or by the runner. The defects are listed
// once, in defects.def; the catalogue (catalogue.hpp) describes them.
#pragma once

#include <bitset>
#include <cstddef>

namespace sim {

enum class Defect : std::size_t {
#define DEFECT(id, ...) id,
#include "defects/defects.def"
#undef DEFECT
  count_,
};

class Defects {
 public:
  bool has(Defect defect) const { return bits_.test(static_cast<std::size_t>(defect)); }
  void add(Defect defect) { bits_.set(static_cast<std::size_t>(defect)); }
  bool empty() const { return bits_.none(); }
  bool operator==(const Defects&) const = default;

 private:
  std::bitset<static_cast<std::size_t>(Defect::count_)> bits_;
};

}  // namespace sim
