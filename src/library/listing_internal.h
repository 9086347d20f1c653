// What the listing's two files share (listing.cpp: the rows, their memory and the index;
// listing_answers.cpp: the answers kept for the page). Nothing outside src/library/listing*
// includes it.
#pragma once

namespace tallow::listing_internal {

// Hands the allocator's free memory back to the system: a listing that read many files or
// wrote a long text leaves most of its pages free in the arenas of the threads that did it.
void give_back_free_memory();

// After a delete: no answer kept for the page (its rows, their text, the slices) holds the
// deleted transcript's title or words any longer. The page's next listing lists afresh; a
// slice asked of a listing dropped here is refused, and the page lists again.
void drop_kept_answers();

}  // namespace tallow::listing_internal
