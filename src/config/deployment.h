// Deployment settings: where the service, the identity provider and the other remote
// peers live. Defaults come from the build (pointing at the local stand-in); each can be
// overridden at run time by its environment variable.
#pragma once

#include <string>

namespace tallow {

struct Deployment {
  std::string site_origin;           // TALLOWMERE_SITE_ORIGIN, e.g. https://example.com
  std::string idp_password_url;      // TALLOWMERE_IDP_PASSWORD_URL (signInWithPassword)
  std::string idp_custom_token_url;  // TALLOWMERE_IDP_CUSTOM_TOKEN_URL (signInWithCustomToken)
  std::string idp_refresh_url;       // TALLOWMERE_IDP_REFRESH_URL (token refresh)
  std::string idp_api_key;           // TALLOWMERE_IDP_API_KEY (never logged)
  std::string analytics_url;         // TALLOWMERE_ANALYTICS_URL
  std::string analytics_key;         // TALLOWMERE_ANALYTICS_KEY
  std::string crash_dsn;             // TALLOWMERE_CRASH_DSN
  std::string update_url;            // TALLOWMERE_UPDATE_URL (.../audio/desktop/updates.json)
  std::string update_pubkey;         // TALLOWMERE_UPDATE_PUBKEY (minisign, base64)
  std::string support_email;         // TALLOWMERE_SUPPORT_EMAIL
  std::string notion_api_base;       // TALLOWMERE_NOTION_API_BASE (pages go to {base}/v1/pages)

  // The service's REST API base: the site origin followed by "/api/v1".
  std::string api_base() const { return site_origin + "/api/v1"; }
};

// The process's deployment, read once (build defaults, then the environment).
const Deployment& deployment();

// Replaces the process's deployment (tests).
void set_deployment(const Deployment& d);

// Build defaults alone, without the environment.
Deployment default_deployment();

// The environment variable names with their values, in a fixed order.
struct DeploymentVar {
  const char* name;
  std::string Deployment::*field;
};
const DeploymentVar* deployment_vars(size_t* count);

}  // namespace tallow
