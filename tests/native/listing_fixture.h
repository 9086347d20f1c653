// What the library's listing shows, as "id=preview" per row in name order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/listing.h"
#include "library/transcript_store.h"

namespace tallow::testing {

inline std::vector<std::string> listed_previews() {
  auto rows = list_local_transcript_files();
  EXPECT_TRUE(rows) << rows.error();
  std::vector<std::string> out;
  if (rows)
    for (auto& r : *rows) out.push_back(r.id + "=" + r.preview);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tallow::testing
