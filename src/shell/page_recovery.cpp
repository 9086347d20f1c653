#include "shell/page_recovery.h"

namespace tallow {

PageEndAction decide_page_end(const PageEnd& end) {
  if (end.by_program) return PageEndAction::Ignore;
  if (end.last_reload && end.now - *end.last_reload < kPageReloadQuietTime)
    return PageEndAction::ShowStopped;
  return PageEndAction::Reload;
}

}  // namespace tallow
