#pragma once

#include "core/cancel_flag.h"
#include "core/errors.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP(S) client of the system (libcurl underneath).
//
// Every exchange is one request with `Connection` as the caller sets it; nothing is reused between
// requests. TLS checks are always on. Protocols are limited to http and https.
//
// Two ways to run a request:
//   * `perform` blocks the calling thread until the exchange has ended;
//   * `fetch` runs `perform` on a short-lived detached thread and polls it from the calling thread every
//     `Wait::poll_interval`, so that a cancel flag or the caller's own wait limit stops the wait at once.
//     The exchange owns its state: when the caller leaves, the network thread stops at its next check
//     (within about 50 ms) and its result is dropped.
// Stream readers that need their own event queue start a thread with `run_detached` and call `perform`
// with a line sink inside it.
//
// Error statuses are not exceptions: a reply with any status is returned as a `Response`, its body read
// whole (within the cap), so that callers can map the service's error text. Exceptions (`HttpError`) are
// for exchanges that did not produce a reply: no connection, time-out, cancel, cap exceeded, refused
// redirect, handler failure. No message of this module holds a URL, a header or a body.
namespace zorvan::http {

enum class Proxy {
    system, // the system's proxy configuration (the https_proxy / http_proxy environment on Linux)
    direct, // no proxy at all
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET"; // GET, POST, PATCH, PUT, DELETE
    std::string url;
    Headers headers;  // sent as given, in order
    std::string body; // sent when non-empty (or for POST/PATCH/PUT even when empty)
    Proxy proxy = Proxy::system;
    // Connect time-out and inactivity time-out: the exchange fails when no byte arrives for this long
    // (the socket time-out of the exchange).
    double timeout_seconds = 30.0;
    // Optional bound on the whole exchange.
    std::optional<double> total_timeout_seconds;
    // Cap on the bytes of the body (announced Content-Length or bytes received, whichever shows first).
    std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
    // Redirects are followed only to https, or to http on a loopback host. A redirect to another origin
    // (scheme, host or port) drops every key-carrying header (`Authorization`, `api-key`,
    // `X-Api-Key`, `Cookie`); 301/302/303 after a POST become a GET without body.
    bool follow_redirects = true;
    int max_redirects = 5;
    // Refuse, before sending, a URL that is neither https nor http on a loopback host (for every request
    // that carries a key).
    bool require_secure = false;
    // The exchange stops (HttpError kind cancelled) as soon as any of these flags is set.
    std::vector<CancelFlag> stop_flags;
};

struct Response {
    long status = 0;
    Headers headers; // names lower-cased, in arrival order (of the final reply)
    std::string body;
    std::string url; // the URL that gave the final reply
    std::uint64_t bytes_received = 0;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The body decoded as UTF-8, undecodable bytes replaced by U+FFFD.
    std::string text() const;
};

// Where the body of a success reply (status below 400, after redirects) goes. With no member set, the
// body is kept in `Response::body`. Error replies are always kept whole in `Response::body`.
// The handlers run on the thread that calls `perform`; a handler may throw, which ends the exchange and
// passes the exception to the caller unchanged.
struct Sink {
    // Each line of the body, split on the byte "\n" (the "\n" removed, a "\r" kept), decoded as UTF-8
    // with replacement; the last line is delivered even without "\n". Return false to stop reading:
    // the exchange then ends normally.
    std::function<bool(std::string_view line)> on_line;
    // Each received piece of the body, as raw bytes.
    std::function<void(std::string_view bytes)> on_data;
    // Write the body to this file (created or truncated, mode 0600).
    std::filesystem::path download_to;
};

enum class ErrorKind {
    invalid_request, // bad URL or method
    insecure_url,    // `require_secure` refused the URL
    connect,         // name resolution, connection refused or reset, TLS failure
    timeout,         // connect or inactivity or total time-out
    cancelled,       // a stop flag was set
    too_large,       // the body cap was exceeded
    redirect,        // redirect to an unsafe scheme or too many redirects
    protocol,        // malformed reply or another transfer failure
    file,            // the download file could not be written
};

class HttpError : public Error {
public:
    HttpError(ErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// Runs the exchange on the calling thread.
Response perform(const Request& request, const Sink& sink = {});

struct Wait {
    // Checked before the start and after every poll slice, and once more when the exchange has ended
    // (a cancel wins over a reply that arrives at the same moment).
    CancelFlag cancel;
    std::chrono::milliseconds poll_interval{200};
    // The caller gives up (HttpError kind timeout) after this long, whatever the exchange does.
    std::optional<std::chrono::milliseconds> max_wait;
    // Called on the waiting thread after every empty poll slice with the time waited so far.
    std::function<void(std::chrono::milliseconds waited)> on_tick;
    // Name of the network thread (at most 15 bytes are kept).
    std::string thread_name = "http-request";
};

// Runs `perform` on a detached thread and waits for it as described above. The sink's handlers run on
// the network thread and must own what they touch (capture shared state by shared_ptr).
Response fetch(Request request, const Wait& wait, Sink sink = {});

// Starts `work` on a detached, named thread. `work` must own everything it uses.
void run_detached(const std::string& name, std::function<void()> work);

// multipart/form-data body, every line break CR LF: text fields first (in the given order), then files.
struct MultipartPart {
    std::string name;
    std::string value;                   // text value or the file's bytes
    std::optional<std::string> filename; // set for a file part
    std::string content_type;            // file parts: "Content-Type" line (empty: none)
};
std::string multipart_body(const std::string& boundary, const std::vector<MultipartPart>& parts);
// A file name for a part, its quotes and line breaks left out (they would let it write header lines).
std::string multipart_file_name(std::string_view name);
// A random boundary ("----PelmoraBoundary" + 32 hex digits).
std::string new_multipart_boundary();

// A URL as libcurl reads it (any scheme): scheme and host in lower case, an IPv6 host without its
// brackets. libcurl reads an IPv4 host in any of its forms ("127.1" is 127.0.0.1).
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<int> port; // as the URL names it
    int effective_port = 0;  // the named port, else the scheme's default (0 when libcurl knows none)
    bool has_user_info = false;
    std::optional<std::string> query; // as written (still encoded), without "?"
};
// Nothing when libcurl cannot read the URL.
std::optional<UrlParts> parse_url(const std::string& url);
// The URL with its query replaced by `query` (already encoded), written back by libcurl; nothing when
// the URL cannot be read.
std::optional<std::string> with_query(const std::string& url, const std::string& query);

// scheme://[user info@]host[:port] of the URL as libcurl writes it back; nothing when it cannot be read.
std::optional<std::string> url_origin(const std::string& url);

// Percent-encoding as libcurl does it: everything but ASCII letters, digits and "-._~" as upper-case %XX.
std::string percent_encode(std::string_view text);
// A query value in form encoding: percent_encode with each blank as "+".
std::string form_encode(std::string_view text);
// The reverse of form_encode: "+" is a blank, %XX its byte; a "%" without two hex digits stays as it is.
// The bytes as they decode (not checked for UTF-8).
std::string form_decode(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool is_loopback_host(std::string_view host);
// The host of an http(s) URL, lower-cased; empty when the URL cannot be parsed.
std::string url_host(const std::string& url);
// True for https URLs and for http URLs whose host is a loopback address.
bool is_secure_url(const std::string& url);

} // namespace zorvan::http
