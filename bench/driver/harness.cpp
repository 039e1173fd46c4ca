/*
 * Puts the contenders, each defined in its own file, into one list and finds one by exact name.
 */
#include "driver/harness.hpp"

namespace qtr_bench {

std::vector<const Contender*> all_contenders() {
  return {&floor_contender(), &quavtrac_contender(), &spdlog_contender(), &lttng_contender()};
}

const Contender* find_contender(const std::string& name) {
  for (const Contender* c : all_contenders())
    if (name == c->name) return c;
  return nullptr;
}

}  // namespace qtr_bench
