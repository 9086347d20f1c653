// Library folders of the service as native callers use them.
#pragma once

#include <string>

#include "cloud/api.h"
#include "core/json.h"

namespace tallow::cloud {

// POST /library/folders/{folder_id}/items with `body` (the id percent-encoded as one
// segment); the service's JSON.
ApiResult<Json> add_folder_item(const std::string& folder_id, const Json& body);

}  // namespace tallow::cloud
