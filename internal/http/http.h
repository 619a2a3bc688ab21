// HTTP vocabulary shared by the server and the agent. Pure functions, safe
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A header collection: name exactly as written -> values in line order.
using Headers = std::map<std::string, std::vector<std::string>>;

// An HTTP token (RFC 9110): what methods and header names must be.
bool IsToken(std::string_view s);

// "Get", "Post": the operation word that begins a request's error texts.
std::string OpWord(std::string_view method);

// First letter and each letter after '-' upper case, the rest lower case.
// A name that is not a token is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

// A request header, by its lower-case name, that belongs to one connection
// and is never passed on upstream.
bool IsHopByHop(std::string_view lower);

}  // namespace http
