/*
 * Assembles the application context from deployment settings and embedded assets, on a short-lived
 * thread with a stack of fixed size. A job on the caller's stack carries the finished context or a
 * failure flag back, and the caller reads it only after the join.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "config/deployment.h"
#include "shell/app_events.h"

namespace tallow {

AppContext generate_context() {
  AppContext c;
  c.deep_link_schemes = {kDeepLinkScheme};
  c.updater.endpoints = {deployment().update_url};
  c.updater.pubkey = deployment().update_pubkey;
  c.icon_png = app_icon_png();
  c.assets = ui_asset_table();
  return c;
}

namespace {

struct ContextJob {
  std::unique_ptr<AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start function would terminate the process, so both handlers
  // turn it into the flag.
  try {
    job->context = std::make_unique<AppContext>(generate_context());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] the generated context failed during creation: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "[shell] the generated context failed during creation\n");
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, so the message is made from
  // rc.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) std::exit(101);
  return std::move(*job.context);
}

}  // namespace tallow
