// Request paths as the server uses them for routes, protection and files.
#pragma once

#include <string>

// The path with runs of "/" made one, "." segments and a final "/" removed:
// "//config.js", "/./config.js" and "/config.js/" all become "/config.js",
// so no spelling of a protected path escapes its check. ".." segments stay
// (the server refuses them). Always begins with "/".
std::string normalise_url_path(const std::string& url);

// Text made safe inside HTML text and attribute values.
std::string html_escape(const std::string& text);

// A path made safe for an href: every byte but letters, digits, "/", "-",
// ".", "_" and "~" as %XX.
std::string url_escape_path(const std::string& path);
