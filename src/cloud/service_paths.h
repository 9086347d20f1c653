// The service's REST paths below the API base, as the client calls them. Every id goes
// in as one percent-encoded segment. Pair them with the runner's calls (cloud/api.h):
// GET with `authed_request`, POST with `authed_post_json`, and so on.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/api.h"

namespace tallow::cloud::paths {

inline std::string me() {
  return "/me";
}
inline std::string credits() {
  return "/credits";
}
inline std::string recipes() {
  return "/recipes";
}
inline std::string workflows() {
  return "/workflows";
}
// The job list, newest first, `offset` jobs skipped (left out of the query when 0).
inline std::string jobs(uint32_t limit, uint32_t offset = 0) {
  return "/jobs?limit=" + std::to_string(limit) +
         (offset ? "&offset=" + std::to_string(offset) : std::string());
}

inline std::string uploads_init() {
  return "/uploads/init";
}
inline std::string upload_commit(const std::string& job_id) {
  return "/uploads/" + percent_encode(job_id) + "/commit";
}
inline std::string transcribe_url() {
  return "/transcribe/url";
}

inline std::string job(const std::string& id) {
  return "/jobs/" + percent_encode(id);
}
inline std::string job_wait(const std::string& id, uint32_t wait_secs) {
  return job(id) + "?wait=" + std::to_string(wait_secs);
}
inline std::string job_result(const std::string& id) {
  return job(id) + "/result?format=json";
}
inline std::string job_audio_url(const std::string& id) {
  return job(id) + "/audio/url";
}
inline std::string job_notes(const std::string& id) {
  return job(id) + "/notes";
}
inline std::string job_overview(const std::string& id) {
  return job(id) + "/overview";
}
inline std::string job_faq(const std::string& id, bool nowait) {
  return job(id) + "/faq" + (nowait ? "?nowait=true" : "");
}
inline std::string job_insights(const std::string& id) {
  return job(id) + "/insights";
}

inline std::string library_folders() {
  return "/library/folders";
}
inline std::string library_folder(const std::string& id) {
  return "/library/folders/" + percent_encode(id);
}
inline std::string library_folder_items(const std::string& id) {
  return library_folder(id) + "/items";
}

// The service's sign-in endpoints (no bearer; called with `identity_client`):
// "signup-otp/start", "signup-otp/verify", "send-reset", "desktop-redeem".
inline std::string auth(const std::string& name) {
  return "/auth/" + name;
}

// The site's public documents (origin-relative, not below the API base).
inline constexpr const char* kSitePublicPaths[] = {"/pay/tallowmere/skus", "/api/region-status"};

}  // namespace tallow::cloud::paths
