// What the stand-in's webhook receivers, Notion pages and library folders keep between
// requests, for tests to read back. Lock `m` around every access.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin.h"

namespace standin {

struct HookDelivery {
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int answered = 200;
};

struct HookReceiver {
  std::vector<HookDelivery> deliveries;  // every attempt, refused ones included
  int fail_times = 0;                    // the next this many attempts are refused
  int fail_status = 500;
  std::string fail_body = "stand-in webhook refused the delivery";
};

struct IntegrationsState {
  std::mutex m;
  std::map<std::string, HookReceiver> hooks;  // by receiver name
  // Notion: accepted pages (the request bodies) and the token that is accepted (empty:
  // any token).
  std::vector<nlohmann::json> notion_pages;
  std::string notion_token;
  int notion_fail_status = 0;  // non-zero: answer this status with an error document
  // Library folders: the items filed into each folder id.
  std::map<std::string, std::vector<nlohmann::json>> folder_items;
};

inline IntegrationsState& integrations_state(StandIn& s) {
  return s.state<IntegrationsState>("integrations");
}

}  // namespace standin
