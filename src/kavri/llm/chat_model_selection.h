// Chat model selection: which chat model a request may pick for the ask
// endpoint the deployment declared, and the comparable form of endpoint URLs.
//
// The model provider policy compares declared gateway URLs and endpoint URLs
// through normalize_base_url; the picker's own operations come with the chat
// pipeline.
#pragma once

#include <string>
#include <string_view>

namespace kavri::chat_model_selection {

// "scheme://host[:port]/path" with scheme and host lower-cased, trailing "." of the
// host and trailing "/" of the path removed; "" for an empty URL, one without
// scheme or host, or one with a query or a fragment. ValueError when the port is
// not a number from 0 to 65535 or the authority is malformed (an unbalanced IPv6
// bracket).
std::string normalize_base_url(std::string_view url);

}  // namespace kavri::chat_model_selection
