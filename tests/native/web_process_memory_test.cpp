// The engine module's test of whether a value may be written, over the kernel's list of
// mappings.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/web_process/page_protection.h"

using tallow::platform::mapping_allows_write;

namespace {

const char* kMaps =
    "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/engine\n"
    "00651000-00652000 r--p 00051000 08:02 173521      /usr/bin/engine\n"
    "00652000-00655000 rw-p 00052000 08:02 173521      /usr/bin/engine\n"
    "00655000-00656000 rw-p 00000000 00:00 0\n"
    "7f0000000000-7f0000001000 ---p 00000000 00:00 0\n"
    "7F0000001000-7F0000002000 rw-p 00000000 00:00 0\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0   [stack]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0   [vsyscall]";

std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(WebProcessMemory, WritesOnlyWhereTheMappingIsReadableAndWritable) {
  struct Case {
    std::uintptr_t address;
    size_t size;
    bool writable;
  };
  const std::vector<Case> cases = {
      {0x00652000, 8, true},           // first bytes of a writable mapping
      {0x00654ff8, 8, true},           // its last eight
      {0x00654ffc, 8, true},           // across two writable mappings side by side
      {0x00651ff8, 8, false},          // read-only (made so after relocation)
      {0x00651ffc, 8, false},          // half read-only
      {0x00400100, 8, false},          // code
      {0x00655ffc, 8, false},          // runs past the last writable byte into nothing
      {0x00300000, 8, false},          // in no mapping
      {0x7f0000000010, 8, false},      // no access at all
      {0x7f0000001010, 8, true},       // hexadecimal in either case
      {0x7ffd00000100, 8, true},       // a line with a name after the numbers
      {0xffffffffff600000, 8, false},  // the last line, without a line break
      {0x00652000, 0, false},          // nothing to write is not a write
      {UINTPTR_MAX - 3, 8, false},     // wraps around
  };
  for (const Case& c : cases)
    EXPECT_EQ(mapping_allows_write(kMaps, c.address, c.size), c.writable) << std::hex << c.address;
  EXPECT_FALSE(mapping_allows_write("", 0x00652000, 8));
  EXPECT_FALSE(mapping_allows_write("garbage\n00652000 rw-p\n-00655000 rw-p\n", 0x00652000, 8));
}

TEST(WebProcessMemory, ReadsThisProcessesOwnMappings) {
  static std::uint64_t writable_value = 1;
  static const std::uint64_t constant_value = 2;
  EXPECT_TRUE(mapping_allows_write(own_maps(), reinterpret_cast<std::uintptr_t>(&writable_value),
                                   sizeof writable_value));
  EXPECT_FALSE(mapping_allows_write(own_maps(), reinterpret_cast<std::uintptr_t>(&constant_value),
                                    sizeof constant_value));

  // A page made read-only after it was written, as an engine may do with its settings.
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mem = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const auto at = reinterpret_cast<std::uintptr_t>(mem) + 64;
  EXPECT_TRUE(mapping_allows_write(own_maps(), at, 8));
  ASSERT_EQ(::mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);
  EXPECT_FALSE(mapping_allows_write(own_maps(), at, 8));
  ::munmap(mem, static_cast<size_t>(page));
}
