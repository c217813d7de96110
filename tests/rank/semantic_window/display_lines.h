// Reading line numbers back out of rendered display views.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kavri::semantic_window::testing {

// Line numbers shown in a display view, in order.
inline std::vector<int> shown_lines(const std::string& display) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < display.size()) {
    const std::size_t eol = std::min(display.find('\n', pos), display.size());
    const std::string line = display.substr(pos, eol - pos);
    if (line.size() > 1 && line[0] == 'L') out.push_back(std::stoi(line.substr(1, line.find(':') - 1)));
    pos = eol + 1;
  }
  return out;
}

inline std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

inline std::vector<int> concat(std::vector<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace kavri::semantic_window::testing
