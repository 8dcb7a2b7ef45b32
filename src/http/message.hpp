#pragma once

// The request and answer types of the HTTP server (Beast's, with the whole body in a string), and
// the few ways the server builds an answer.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>

namespace zorvane::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
using Status = beast_http::status;
using Method = beast_http::verb;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// An answer with this status, Content-Type and body.
Response respond(Status status, std::string_view content_type, std::string body);
// A plain-text answer; every rejection of the server and its extractors is one of these.
Response text_response(Status status, std::string body);
// An answer with a compact JSON body written by the caller.
Response json_response(Status status, std::string json);

// The request's header of that name, or empty.
std::string_view header_value(const Request& request, beast_http::field name);

// Whether a header value holds visible ASCII and tabs only, the form every value taken as is must have.
bool is_visible_ascii(std::string_view value);

}  // namespace zorvane::http
