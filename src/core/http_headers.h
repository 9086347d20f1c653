// Checks of HTTP header names and values that come from outside (an upload ticket, the
// webhook's headers in the settings, the Notion token), so that none can break the header
// block of a request.
#pragma once

#include <string_view>

namespace tallow {

// True when `name` is an HTTP header name (a token: letters, digits, !#$%&'*+-.^_`|~).
bool valid_header_name(std::string_view name);
// True when `value` holds no CR, LF, NUL or other control byte except the tab.
bool valid_header_value(std::string_view value);

}  // namespace tallow
