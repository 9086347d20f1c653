// The media of a cloud job on disk for the player: asks the service where the job's audio
// lies, streams it into <app data>/audio/<safe id>.<extension> through the atomic writer
// (or takes the file already there) and records the path in the job's local copy. Progress
// goes to the page as "cloud-audio-progress" events: init, downloading, error, done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "core/result.h"

namespace tallow {

// The download URL of the service's `url` text: an "http..." text of four or more bytes
// as it is, a "/v1..." text below the API base, anything else as it is.
std::string resolve_audio_url(const std::string& url_text);

// The file extension of a download URL: the text after the last "." before any "?",
// lower-cased, when it is 1 to 5 ASCII letters or digits; "mp3" otherwise.
std::string audio_extension(std::string_view url);

// True when the bearer token goes with the download: the URL begins with the web site's
// origin followed by "/api/" (exact bytes).
bool audio_url_wants_bearer(std::string_view url);

// Streams the answer of a GET of `url` into a temporary file beside `dest` (an
// `AtomicFileWriter`) and renames it to `dest` only once the whole body has arrived; any
// failure (a status outside 2xx, a cut-off transfer, a cancel, a write error) removes the
// temporary file and leaves `dest` as it was. With `bearer`, the request carries the
// token and gets the one refresh and resend after a 401. Runs as a registered request task.
cloud::ApiResult<cloud::Done> download_to_file(const std::string& url,
                                               const std::filesystem::path& dest, bool bearer);

// The whole command: the audio file's path, or the failure text. Audio that arrives after
// its transcript was deleted (`remove_transcript_audio`) is removed at once: "download: the
// transcript was deleted meanwhile".
Result<std::string> fetch_cloud_audio(const std::string& job_id);

}  // namespace tallow
