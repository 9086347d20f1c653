// The content type of a media file, guessed from its extension.
#pragma once

#include <string>
#include <string_view>

namespace tallow::cloud {

// The extension of a file name: the text after its last "."; none (empty) when there is no
// ".", or when the only "." is the name's first character (".profile").
std::string_view file_extension(std::string_view file_name);

// The MIME type of the common audio and video extensions (any letter case), else
// "application/octet-stream". Takes the last component of a path.
std::string content_type_for(std::string_view file_name);

}  // namespace tallow::cloud
