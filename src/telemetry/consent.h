// Telemetry consent and the analytics identities.
//
// Three small files in the application data folder:
//   telemetry_consent.json  the user's decision: {"opted_in": bool, "decided_at": secs}
//   anon_id                 the anonymous id (a version-4 UUID text, made on first need)
//   distinct_id             the identified id the page set after sign-in
// Consent is read from its file every time it is needed, never cached. Only
// `opted_in` = true counts as consent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tallow::telemetry {

struct ConsentState {
  std::optional<bool> opted_in;  // absent: undecided
  std::optional<int64_t> decided_at;

  bool given() const { return opted_in.value_or(false); }
  // {"decided_at": n or null, "opted_in": b or null}
  Json to_answer() const;
};

inline constexpr const char* kConsentFile = "telemetry_consent.json";
inline constexpr const char* kAnonIdFile = "anon_id";
inline constexpr const char* kDistinctIdFile = "distinct_id";

// The application data folder, created with its parents when missing. Failures:
// "app_data_dir: {}" when it cannot be resolved, "mkdir: {}" when it cannot be made.
Result<std::filesystem::path> app_data_folder();

// The consent file as the program writes it: pretty JSON, keys in this order, no newline
// at the end.
std::string consent_file_text(bool opted_in, int64_t decided_at);

// Reads a consent file's text leniently: anything that is not a valid ConsentState
// (not JSON, a wrong type, a known key twice) is undecided. Other keys are ignored.
ConsentState parse_consent(std::string_view text);

// The stored decision. No file: undecided. Failures: the folder's, or "read: {}".
Result<ConsentState> load_consent();

// True when consent can be read and says yes.
bool consent_given();

// Writes the decision with the current time. Failures: the folder's, or "write: {}".
// Queues nothing and starts nothing (see `set_consent` in commands).
Status save_consent(bool opted_in);

// A new version-4 UUID in lower-case hexadecimal, 8-4-4-4-12.
std::string new_uuid_v4();

// The anonymous id: anon_id's content trimmed when 1 to 64 bytes remain, else a new id
// written there. Failures: the folder's, "read: {}", "write: {}".
Result<std::string> get_anon_id();

// The id the next analytics event is sent under: the identified id (cached after its
// first read from distinct_id), else the anonymous id, else "unknown". Never fails.
std::string current_distinct_id();

// Keeps `id` as the identified id (file and cache; file failures are ignored) and answers
// the anonymous id it replaces for the "$identify" event (empty when it cannot be had).
std::string store_identity(const std::string& id);

// Forgets the identified id (file and cache); failures are ignored.
void clear_identity();

// Tests: empties the identified-id cache.
void reset_identity_cache_for_tests();

}  // namespace tallow::telemetry
