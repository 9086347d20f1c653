/*
 * Adds an item to a library folder with one authenticated POST, passing failures through
 * unchanged.
 */
#include "cloud/folders.h"

#include "cloud/service_paths.h"

namespace tallow::cloud {

ApiResult<Json> add_folder_item(const std::string& folder_id, const Json& body) {
  return authed_post_json(paths::library_folder_items(folder_id), body);
}

}  // namespace tallow::cloud
