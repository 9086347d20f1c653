// What the library's listing shows: its rows copied, and as "id=preview" per row in name
// order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/listing.h"
#include "library/transcript_store.h"

namespace tallow::testing {

// The listing's rows as copies, through what the page's command lists with
// (`list_local_transcript_rows`).
inline Result<std::vector<LocalTranscriptSummary>> list_local_transcript_files() {
  auto rows = list_local_transcript_rows();
  if (!rows) return err(rows.error());
  std::vector<LocalTranscriptSummary> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(*r);
  return out;
}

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
