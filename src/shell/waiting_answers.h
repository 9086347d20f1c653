// Long answers of the page's commands that wait for their page to take them: in the
// application, for the page's fetch (src/platform/page_bridge.cpp); in our module in the
// engine's web process, for the page script (src/platform/web_process/answers.cpp), which
// includes nothing else of the shell but bridge_names.h.
//
// Every call answers its page: an answer waits until it is taken, or until the page it
// came for is gone (its document replaced, its process ended). However many long answers
// are in flight at once, none gives way to a newer one. A page takes each of its answers
// as the reply naming it arrives, so what waits is at most what is in flight.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallow {

// `Page` names the page an answer came for (compared with ==); `Answer` is what waits
// (moved in and out; destroyed when dropped).
template <class Page, class Answer>
class WaitingAnswers {
 public:
  // Keeps `answer` at `path` for `page`.
  void keep(Page page, std::string path, Answer answer) {
    waiting_.push_back({std::move(page), std::move(path), std::move(answer)});
  }

  // The answer at `path`, taken out: each is taken once. Nullopt when none waits there.
  std::optional<Answer> take(std::string_view path) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Entry& e) { return e.path == path; });
    if (it == waiting_.end()) return std::nullopt;
    std::optional<Answer> out(std::move(it->answer));
    waiting_.erase(it);
    return out;
  }

  // Drops every answer that waits for `page`: it is gone, and nothing will take them.
  void drop_page(const Page& page) {
    std::erase_if(waiting_, [&](const Entry& e) { return e.page == page; });
  }

  size_t size() const { return waiting_.size(); }

 private:
  struct Entry {
    Page page;
    std::string path;
    Answer answer;
  };
  std::vector<Entry> waiting_;  // in the order they came
};

}  // namespace tallow
