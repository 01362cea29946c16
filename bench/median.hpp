// The median of a benchmark's repeated measures (the upper one of an even
// count); 0 for none.
#pragma once

#include <algorithm>
#include <vector>

namespace varko::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace varko::bench
