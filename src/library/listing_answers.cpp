// The answers of `list_local_transcripts` kept for the page: the last whole answer's text
// with its rows, and the numbered listings the page takes in slices.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "library/listing.h"
#include "library/listing_internal.h"
#include "library/transcript_store.h"
#include "library/transcripts.h"

namespace tallow {

namespace {

// A delete drops them all (`drop_kept_answers`), and a listing that a delete overtook
// keeps none of its rows.

using RowList = std::vector<std::shared_ptr<const LocalTranscriptSummary>>;

// The whole answer as the page last got it, with the rows it was written from. The
// listing hands out the same row object for a file for as long as the file stays as it
// was, so the same rows in the same order give the same text. The lock is taken once the
// rows are listed (never around the listing) and kept while the text is written, so the
// text and its rows always go together; the text's buffer is written again only when no
// answer on its way holds it.
struct KeptAnswer {
  std::mutex mutex;
  RowList rows;
  std::shared_ptr<std::string> text;
};

// The listings whose rows the page may still ask for in slices, newest last.
struct KeptSlices {
  static constexpr size_t kKept = 4;
  std::mutex mutex;
  uint32_t last_number = 0;
  std::vector<std::pair<uint32_t, std::shared_ptr<const RowList>>> kept;
};

struct KeptAnswers {
  std::atomic<uint64_t> deletes{0};
  KeptAnswer whole;
  KeptSlices slices;
};

KeptAnswers& kept_answers() {
  static KeptAnswers* k = new KeptAnswers();
  return *k;
}

// For the answers written from a long listing: once none has been written for half a
// second, and their buffers have gone to the page (later than the listing's end), what they
// used goes back to the system.
void give_back_memory_soon() {
  struct Timer {
    std::atomic<uint64_t> answers{0};
    std::atomic<bool> pending{false};
  };
  static Timer* timer = new Timer();
  timer->answers.fetch_add(1);
  if (timer->pending.exchange(true)) return;
  (void)rt::spawn(
      [] {
        uint64_t seen = timer->answers.load();
        while (rt::sleep_for(std::chrono::milliseconds(500))) {
          uint64_t now = timer->answers.load();
          if (now == seen) break;
          seen = now;
        }
        timer->pending.store(false);
        listing_internal::give_back_free_memory();
      },
      "library");
}

// {"from": n, "listing": n, "rows": [...], "total": n}, the rows written as the whole
// answer writes them.
EncodedJson slice_text(uint32_t number, const RowList& rows, size_t from, size_t count) {
  from = std::min(from, rows.size());
  size_t to = from + std::min(count, rows.size() - from);
  size_t size = 80 + EncodedJson::kEnvelopeRoom;
  for (size_t k = from; k < to; ++k) size += summary_json_size_hint(*rows[k]) + 1;
  EncodedJson out;
  out.text.reserve(size);
  out.text += R"({"from":)";
  out.text += std::to_string(from);
  out.text += R"(,"listing":)";
  out.text += std::to_string(number);
  out.text += R"(,"rows":[)";
  for (size_t k = from; k < to; ++k) {
    if (k > from) out.text += ',';
    append_summary_json(out.text, *rows[k]);
  }
  out.text += R"(],"total":)";
  out.text += std::to_string(rows.size());
  out.text += '}';
  return out;
}

}  // namespace

namespace listing_internal {

void drop_kept_answers() {
  KeptAnswers& k = kept_answers();
  k.deletes.fetch_add(1);
  {
    std::lock_guard<std::mutex> lk(k.whole.mutex);
    k.whole.rows.clear();
    k.whole.text.reset();
  }
  std::lock_guard<std::mutex> lk(k.slices.mutex);
  k.slices.kept.clear();
}

}  // namespace listing_internal

Result<EncodedJson> listing_answer() {
  KeptAnswers& k = kept_answers();
  const uint64_t deletes = k.deletes.load();
  auto rows = list_local_transcript_rows();
  if (!rows) return err(rows.error());
  if (rows->size() >= kLongListingRows) give_back_memory_soon();
  KeptAnswer& kept = k.whole;
  std::lock_guard<std::mutex> lk(kept.mutex);
  EncodedJson out;
  if (kept.text && kept.rows == *rows) {
    out.kept = kept.text;
    return out;
  }
  size_t size = 2 + EncodedJson::kEnvelopeRoom;
  for (const auto& r : *rows) size += summary_json_size_hint(*r) + 1;
  // The last answer's buffer, once nothing else holds it: its pages are resident already.
  std::shared_ptr<std::string> text;
  if (kept.text && kept.text.use_count() == 1) {
    text = std::move(kept.text);
    text->clear();
  } else {
    text = std::make_shared<std::string>(EncodedJson::spare_buffer());
  }
  kept.text.reset();
  kept.rows.clear();
  text->reserve(size);  // pages never written to are never made resident
  *text += '[';
  for (size_t n = 0; n < rows->size(); ++n) {
    if (n) *text += ',';
    append_summary_json(*text, *(*rows)[n]);
  }
  *text += ']';
  // A listing a delete overtook answers its rows but keeps none of them.
  if (k.deletes.load() == deletes) {
    kept.rows = std::move(*rows);
    kept.text = text;
  }
  out.kept = std::move(text);
  return out;
}

Result<EncodedJson> listing_slice_answer(uint32_t count, std::optional<uint32_t> listing,
                                         uint32_t from) {
  KeptAnswers& k = kept_answers();
  KeptSlices& s = k.slices;
  give_back_memory_soon();
  if (listing) {
    std::shared_ptr<const RowList> rows;
    {
      std::lock_guard<std::mutex> lk(s.mutex);
      for (const auto& [n, r] : s.kept)
        if (n == *listing) rows = r;
    }
    if (!rows) return err("list: listing " + std::to_string(*listing) + " is no longer kept");
    return slice_text(*listing, *rows, from, count);
  }
  const uint64_t deletes = k.deletes.load();
  auto listed = list_local_transcript_rows();
  if (!listed) return err(listed.error());
  auto rows = std::make_shared<const RowList>(std::move(*listed));
  uint32_t number;
  {
    std::lock_guard<std::mutex> lk(s.mutex);
    if (k.deletes.load() != deletes) {
      number = ++s.last_number;
    } else if (!s.kept.empty() && *s.kept.back().second == *rows) {
      number = s.kept.back().first;
      rows = s.kept.back().second;
    } else {
      number = ++s.last_number;
      s.kept.emplace_back(number, rows);
      if (s.kept.size() > KeptSlices::kKept) s.kept.erase(s.kept.begin());
    }
  }
  return slice_text(number, *rows, from, count);
}

}  // namespace tallow
