// Golden files of the written formats, kept beside the tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace golden {

inline std::filesystem::path dir() {
  return std::filesystem::path(__FILE__).parent_path() / "golden";
}

inline std::string read(const std::string& name) {
  std::ifstream in(dir() / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace golden

namespace golden {

inline std::string read_path(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace golden
