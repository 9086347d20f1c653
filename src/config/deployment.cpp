/*
 * Builds the process-wide deployment settings from compile-time macros and environment variables,
 * and hands out one shared object. The first deployment() call starts from default_deployment(),
 * walks kVars to lay the environment over it, trims two base URLs and stores the result in g_dep.
 * Later calls return the stored object, so environment changes made after that are not seen.
 * set_deployment() swaps in another object under the same mutex; if it runs first, the environment
 * is not read.
 */
#include "config/deployment.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#ifndef TALLOWMERE_DEFAULT_SITE_ORIGIN
#define TALLOWMERE_DEFAULT_SITE_ORIGIN "http://127.0.0.1:47615"
#endif
#ifndef TALLOWMERE_DEFAULT_IDP_BASE
#define TALLOWMERE_DEFAULT_IDP_BASE "http://127.0.0.1:47615/idp"
#endif
#ifndef TALLOWMERE_DEFAULT_IDP_API_KEY
#define TALLOWMERE_DEFAULT_IDP_API_KEY "standin-web-api-key"
#endif
#ifndef TALLOWMERE_DEFAULT_ANALYTICS_URL
#define TALLOWMERE_DEFAULT_ANALYTICS_URL "http://127.0.0.1:47615/analytics/batch"
#endif
#ifndef TALLOWMERE_DEFAULT_ANALYTICS_KEY
#define TALLOWMERE_DEFAULT_ANALYTICS_KEY "standin-analytics-key"
#endif
#ifndef TALLOWMERE_DEFAULT_CRASH_DSN
#define TALLOWMERE_DEFAULT_CRASH_DSN "http://standin@127.0.0.1:47615/1"
#endif
#ifndef TALLOWMERE_DEFAULT_UPDATE_URL
#define TALLOWMERE_DEFAULT_UPDATE_URL "http://127.0.0.1:47615/audio/desktop/updates.json"
#endif
#ifndef TALLOWMERE_DEFAULT_UPDATE_PUBKEY
#define TALLOWMERE_DEFAULT_UPDATE_PUBKEY ""
#endif
#ifndef TALLOWMERE_DEFAULT_NOTION_API_BASE
#define TALLOWMERE_DEFAULT_NOTION_API_BASE "http://127.0.0.1:47615/notion"
#endif
#ifndef TALLOWMERE_DEFAULT_SUPPORT_EMAIL
#define TALLOWMERE_DEFAULT_SUPPORT_EMAIL "support@tallowmere.invalid"
#endif

namespace tallow {

namespace {

// Pairs a variable name with the Deployment member it overrides, as a pointer to member, so one
// loop can assign them. A setting left out here keeps its build default whatever the environment
// holds.
const DeploymentVar kVars[] = {
    {"TALLOWMERE_SITE_ORIGIN", &Deployment::site_origin},
    {"TALLOWMERE_IDP_PASSWORD_URL", &Deployment::idp_password_url},
    {"TALLOWMERE_IDP_CUSTOM_TOKEN_URL", &Deployment::idp_custom_token_url},
    {"TALLOWMERE_IDP_REFRESH_URL", &Deployment::idp_refresh_url},
    {"TALLOWMERE_IDP_API_KEY", &Deployment::idp_api_key},
    {"TALLOWMERE_ANALYTICS_URL", &Deployment::analytics_url},
    {"TALLOWMERE_ANALYTICS_KEY", &Deployment::analytics_key},
    {"TALLOWMERE_CRASH_DSN", &Deployment::crash_dsn},
    {"TALLOWMERE_UPDATE_URL", &Deployment::update_url},
    {"TALLOWMERE_UPDATE_PUBKEY", &Deployment::update_pubkey},
    {"TALLOWMERE_SUPPORT_EMAIL", &Deployment::support_email},
    {"TALLOWMERE_NOTION_API_BASE", &Deployment::notion_api_base},
};

std::mutex g_mu;
// Null until the first deployment() or set_deployment() call; read and replaced under g_mu.
std::unique_ptr<Deployment> g_dep;

}  // namespace

const DeploymentVar* deployment_vars(size_t* count) {
  *count = sizeof(kVars) / sizeof(kVars[0]);
  return kVars;
}

Deployment default_deployment() {
  Deployment d;
  d.site_origin = TALLOWMERE_DEFAULT_SITE_ORIGIN;
  std::string idp = TALLOWMERE_DEFAULT_IDP_BASE;
  // The three identity URLs share one base at build time but have separate variables, so moving
  // the provider at run time means overriding each of them.
  d.idp_password_url = idp + "/v1/accounts:signInWithPassword";
  d.idp_custom_token_url = idp + "/v1/accounts:signInWithCustomToken";
  d.idp_refresh_url = idp + "/v1/token";
  d.idp_api_key = TALLOWMERE_DEFAULT_IDP_API_KEY;
  d.analytics_url = TALLOWMERE_DEFAULT_ANALYTICS_URL;
  d.analytics_key = TALLOWMERE_DEFAULT_ANALYTICS_KEY;
  d.crash_dsn = TALLOWMERE_DEFAULT_CRASH_DSN;
  d.update_url = TALLOWMERE_DEFAULT_UPDATE_URL;
  d.update_pubkey = TALLOWMERE_DEFAULT_UPDATE_PUBKEY;
  d.support_email = TALLOWMERE_DEFAULT_SUPPORT_EMAIL;
  d.notion_api_base = TALLOWMERE_DEFAULT_NOTION_API_BASE;
  return d;
}

const Deployment& deployment() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_dep) {
    auto d = std::make_unique<Deployment>(default_deployment());
    for (const auto& v : kVars) {
      // A variable set to an empty string counts as unset, so a default cannot be blanked this
      // way.
      if (const char* e = std::getenv(v.name); e && *e) (*d).*(v.field) = e;
    }
    while (!d->site_origin.empty() && d->site_origin.back() == '/') d->site_origin.pop_back();
    // Paths appended to this base start with a slash: `/notion//` is cut to `/notion`, which gives
    // `/notion/v1/pages` without a doubled slash.
    while (!d->notion_api_base.empty() && d->notion_api_base.back() == '/')
      d->notion_api_base.pop_back();
    g_dep = std::move(d);
  }
  return *g_dep;
}

void set_deployment(const Deployment& d) {
  std::lock_guard<std::mutex> lk(g_mu);
  // The old object stays alive (and reachable, so leak checks stay quiet): callers may
  // still hold a reference to it.
  static std::vector<std::unique_ptr<Deployment>>* retired =
      new std::vector<std::unique_ptr<Deployment>>();
  if (g_dep) retired->push_back(std::move(g_dep));
  // Stores the copy as given, with no environment values laid over it and no slashes trimmed.
  g_dep = std::make_unique<Deployment>(d);
}

}  // namespace tallow
