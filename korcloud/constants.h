// Names and texts of the cloud connector that more than one unit uses: file
// names, the log module, the request URI patterns and the token endpoint.
#pragma once

namespace Constants {

// Files in the installation directory.
inline constexpr const char* CONFIG_FILENAME = "korcloud.json";
inline constexpr const char* LOG_FILENAME = "korcloud.log";
// The one module of the log destination.
inline constexpr const char* LOG_MODULE_NAME = "KorCloud";

// %1 the cloud API's base URL, %2 the computer id, %3 the device id.
inline constexpr const char* COMPUTER_URI_PATTERN = "%1/_ah/api/korvalent/v1/mon/%2";
inline constexpr const char* DEVICE_URI_PATTERN = "%1/_ah/api/korvalent/v1/mon/%2/device/%3";

// Token endpoint used when korcloud.json names none (key "tokenurl").
inline constexpr const char* DEFAULT_TOKEN_URL = "https://www.googleapis.com/oauth2/v4/token";
// grant_type of the device-code exchange, as the OAuth 2.0 device-flow draft names it.
inline constexpr const char* DEVICE_GRANT_TYPE = "http://oauth.net/grant_type/device/1.0";

inline constexpr const char* USER_AGENT = "korcloud/6.3";

}  // namespace Constants
