// Which account a bearer token belongs to, for the media routes.
#include "standin/media_state.h"

namespace standin {

std::optional<std::string> bearer_account(StandIn&, const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  static const std::string kPrefix = "Bearer ";
  if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  return h.substr(kPrefix.size());
}

}  // namespace standin
