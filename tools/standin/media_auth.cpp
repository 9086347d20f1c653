// Which account a bearer token belongs to, for the media routes: tokens that the stand-in
// identity provider issued and has not expired.
#include "standin/identity.h"
#include "standin/media_state.h"

namespace standin {

std::optional<std::string> bearer_account(StandIn& s, const httplib::Request& req) {
  auto user = bearer_user(s, req);
  if (!user) return std::nullopt;
  return user->uid;
}

}  // namespace standin
