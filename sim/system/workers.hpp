// Work spread over child processes on one machine: each worker takes the
// next unit as soon as it is free, so that long and short units even out.
// Processes rather than threads, because a runner owns every child of its
// process (it waits for any of them).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// Runs work(i) for every i below count, in `jobs` worker processes at once
// (in this process when jobs is 1), and answers the texts in index order.
// done(n) is called in this process as the units finish, n counting them.
// Throws std::runtime_error when a unit throws or a worker dies.
std::vector<std::string> run_in_workers(std::size_t count, unsigned jobs,
                                        const std::function<std::string(std::size_t)>& work,
                                        const std::function<void(std::size_t)>& done = {});

}  // namespace sim
