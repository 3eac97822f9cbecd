// What the pieces of the server share: the routing headers, the answers'
// texts, and the small helpers that write answers and read requests.
// Internal to the unlock program's server; not for other modules.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "unlock/http.h"

namespace unlock {

// The names every piece of the server uses.
namespace fs = std::filesystem;
using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

// The library routes every request to this one path; the request's own
// path travels in kPathHeader and is routed by Server::Handle. Matching
// the library's patterns against a short fixed text keeps its regular
// expressions away from request paths of any length.
inline constexpr const char* kRouteKey = "/strovo";
inline constexpr const char* kPathHeader = "X-Strovo-Route-Path";
// The request's Content-Type, moved aside so that the library hands the
// raw body of a multipart upload to our own streaming parser.
inline constexpr const char* kTypeHeader = "X-Strovo-Route-Content-Type";

inline constexpr const char* kSealed = "Container ist versiegelt.";
inline constexpr const char* kNotInContainer = "Datei nicht im Container.";
inline constexpr const char* kBadUpload = "Ungültiger Upload.";
inline constexpr const char* kIncompleteUpload = "Upload unvollständig: die Datei ist nicht ganz angekommen.";

// The routes whose path goes on below their prefix (an entry ID, a view
// ticket): each named once, for the route table and for the handlers that
// take the rest of the path.
inline constexpr std::string_view kFileRoute = "/api/file/";
inline constexpr std::string_view kDeleteRoute = "/api/delete/";
inline constexpr std::string_view kViewLinkRoute = "/api/view/";
inline constexpr std::string_view kViewRoute = "/view/";

inline constexpr std::size_t kStreamPiece = 1 << 20;  // the engine's chunk size

// A plain-text answer (with nosniff).
void PlainText(httplib::Response& res, int status, std::string_view text);
void NotFound(httplib::Response& res);
// A refusal that reads nothing more of the request: the answer goes out at
// once and the connection is closed after it.
void Refuse(httplib::Response& res, int status, std::string_view text);
// Whether the Host header names this program's own address: 127.0.0.1 or
// localhost with the port it listens on. Anything else is a page that
// reached the port under a name of its own (DNS rebinding).
bool OwnHost(const httplib::Request& req);
// Methods whose body the library hands to a handler as a stream; for the
// others it would read any body whole into memory first.
bool StreamsBody(const std::string& method);
void WriteJSON(httplib::Response& res, int status, std::string body);
std::string ErrorJSON(std::string_view msg);
std::string OkJSON();
// The request's own path (see kPathHeader).
std::string PathOf(const httplib::Request& req);
// The rest of the body, read and dropped, so that the connection stays in
// step for its next request.
bool Drain(const httplib::ContentReader* body);
// The path with "." and ".." elements and repeated slashes removed; a
// final slash is kept.
std::string CleanPath(const std::string& p);
// s with every byte percent-encoded except ASCII letters, digits and the
// bytes in keep.
std::string PercentEscape(std::string_view s, std::string_view keep);
// A path as it may appear in a Location header: bytes outside the
// unreserved set and "/" percent-encoded.
std::string EscapePath(std::string_view p);
// A 301 answer to the path to (the query kept).
void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& to);

}  // namespace unlock
