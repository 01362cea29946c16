// The median of a benchmark's repeated measures (the upper one of an even
// count; 0 for none), and the line every comparison prints: both figures as
// medians with their spread, and the ratio project ÷ reference with the way
// that is better.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace varko::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

inline double lowest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
inline double highest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

enum class Better { Lower, Higher };

// "<what>: varko 12.3 ms [11.9–13.0], referencia 10.1 ms [9.8–10.5] (<name>);
//  varko ÷ referencia 1.22 (menor es mejor), 5 medidas". Returns the ratio.
inline double print_comparison(const char* what, const std::vector<double>& project, const char* reference_name,
                               const std::vector<double>& reference, const char* unit, Better better) {
  const double p = median(project), r = median(reference);
  const double ratio = r != 0 ? p / r : 0.0;
  std::printf("%s: varko %.4g %s [%.4g–%.4g], %s %.4g %s [%.4g–%.4g]; varko ÷ referencia %.3f (%s es mejor), %zu medidas\n",
              what, p, unit, lowest(project), highest(project), reference_name, r, unit, lowest(reference),
              highest(reference), ratio, better == Better::Lower ? "menor" : "mayor", project.size());
  std::fflush(stdout);
  return ratio;
}

}  // namespace varko::bench
