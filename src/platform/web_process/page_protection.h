// Reading the protection of this process's memory from the kernel's list of its mappings
// (/proc/self/maps), so code in a process that is not ours can tell whether a value may be
// written before writing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallow::platform {

namespace detail {

// Reads a lower-case or upper-case hexadecimal number at the front of `s`; false when
// there is none or it does not fit.
inline bool take_hex(std::string_view& s, std::uintptr_t& out) {
  out = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (out > (UINTPTR_MAX >> 4)) return false;
    out = (out << 4) | digit;
  }
  s.remove_prefix(i);
  return i > 0;
}

}  // namespace detail

// True when the mappings listed in `maps` (lines "start-end perms ...", addresses in
// hexadecimal, as /proc/self/maps gives them) let the process read and write every byte of
// [address, address + size). A byte in no mapping, in one without "r" or "w", or a line
// that cannot be read where the range lies, answers false.
inline bool mapping_allows_write(std::string_view maps, std::uintptr_t address, size_t size) {
  if (size == 0) return false;
  if (address > UINTPTR_MAX - size) return false;
  const std::uintptr_t end = address + size;
  std::uintptr_t need = address;  // first byte not yet found writable
  // The kernel lists mappings in address order, but nothing here relies on it: the walk
  // starts over until no line moves `need` on.
  bool moved = true;
  while (need < end && moved) {
    moved = false;
    std::string_view rest = maps;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      std::uintptr_t lo = 0, hi = 0;
      if (!detail::take_hex(line, lo) || line.empty() || line[0] != '-') continue;
      line.remove_prefix(1);
      if (!detail::take_hex(line, hi) || line.size() < 3 || line[0] != ' ') continue;
      if (need < lo || need >= hi) continue;
      if (line[1] != 'r' || line[2] != 'w') return false;
      need = hi;
      moved = true;
      if (need >= end) break;
    }
  }
  return need >= end;
}

}  // namespace tallow::platform
