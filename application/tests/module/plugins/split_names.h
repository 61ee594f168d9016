#pragma once
// Splits the comma-separated name lists the test libraries are compiled with.
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> SplitNames(const char* list) {
  std::vector<std::string> names;
  std::stringstream stream(list);
  for (std::string name; std::getline(stream, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}
