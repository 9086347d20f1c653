// A file path as it travels between the page and the native side. A path whose bytes are
// valid UTF-8 travels as itself; any other (a name written on another system, bytes ff fe)
// travels as its file URI, every byte that is not plain ASCII percent-encoded, so no byte
// is lost on the way and the same file is found again. The page shows the handle's lossy
// form; commands that take a path resolve the handle first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallow {

// The handle of a path: the path itself when it is valid UTF-8, else "file://" and the
// path percent-encoded.
std::string path_handle(std::string_view path);

// The path a handle names: a file URI decoded to its bytes, any other text as it is.
std::string path_from_handle(std::string_view handle);

// The local path of a file: URI ("file:///a%20b" or "file://localhost/a%20b"), or
// nullopt for other schemes, remote hosts, or a path that would hold a NUL.
std::optional<std::string> path_from_file_uri(std::string_view uri);

}  // namespace tallow
