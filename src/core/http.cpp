/*
 * Performs HTTP requests over libcurl, follows redirects by its own rules and offers the URL, form
 * and multipart helpers that go with them. A caller uses perform to block on its own thread, or
 * fetch to wait while a detached thread runs perform. perform checks the address, then calls
 * run_hop once per hop, where libcurl feeds on_header and on_body; these fill a Transfer, and its
 * body goes either to Response or to the caller's Sink. Failures inside those callbacks are stored
 * in the Transfer and thrown only after libcurl's handles are freed. Cancelling works through
 * shared flags that run_hop polls.
 */
#include "core/http.h"

#include "core/ids.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace zorvan::http {

namespace {

using Clock = std::chrono::steady_clock;

// Runs libcurl's process-wide setup exactly once, however many threads arrive together. The public
// functions that call libcurl directly run this first; run_hop relies on perform having done so.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes A-Z only and ignores the locale, so header names, schemes and hosts compare the same on
// every system; bytes of UTF-8 text pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string trim_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

// What one transfer (one hop of a redirect chain) collects.
struct Transfer {
    const Request* request = nullptr;
    const Sink* sink = nullptr;
    CURL* easy = nullptr;
    // Renewed by each header line and body piece received; run_hop measures the server's silence
    // from here.
    Clock::time_point last_activity;
    bool following = false; // this hop may turn out to be a redirect
    // Set at the first body piece, when the final headers are in; the choice between body, sink
    // and refusal is made once at that point.
    bool status_known = false;
    long status = 0;
    // False for replies of status 400 and above, so an error text ends up in response.body even
    // when the caller gave a sink.
    bool to_sink = false;
    // Tells a wanted stop (on_line returned false) from a real write error, as libcurl reports
    // CURLE_WRITE_ERROR for both.
    bool stopped_by_handler = false;
    // An exception must not unwind through libcurl's C frames, so on_body parks it here and
    // run_hop rethrows it after the cleanup.
    std::exception_ptr handler_error;
    std::optional<HttpError> own_error;
    // The unfinished last line, kept until the piece with its line feed arrives.
    std::string line_buffer;
    std::FILE* file = nullptr;
    Response response;
};

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line. Returning anything but the full length would abort the
// transfer, so lines without a colon, such as the blank one that ends the headers, are passed
// over. Names are stored in lower case, which Response::header relies on.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->last_activity = Clock::now();
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 1xx replies or in a proxy CONNECT): start the header list afresh.
        t->response.headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                         trim_ascii(line.substr(colon + 1)));
    }
    return len;
}

// Hands complete lines to on_line and keeps the rest. With "ab" buffered and "c\nde" arriving,
// "abc" is delivered and "de" stays. UTF-8 is checked per whole line, so a character split between
// two pieces is not damaged. The line feed is removed, a carriage return before it is not. Returns
// false once the handler wants no more; `final` also delivers a last line that has no line feed.
bool deliver_lines(Transfer* t, std::string_view data, bool final) {
    t->line_buffer.append(data);
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = t->line_buffer.find('\n', start);
        if (nl == std::string::npos) {
            break;
        }
        std::string_view raw(t->line_buffer.data() + start, nl - start);
        start = nl + 1;
        bool go_on = text::is_valid_utf8(raw) ? t->sink->on_line(raw) : t->sink->on_line(text::sanitize_utf8(raw));
        if (!go_on) {
            t->line_buffer.clear();
            return false;
        }
    }
    // Erasing once after the loop avoids moving the buffer for every line; `raw` also points into
    // the buffer, so it must not change while a handler reads it.
    t->line_buffer.erase(0, start);
    if (final && !t->line_buffer.empty()) {
        std::string rest = std::move(t->line_buffer);
        t->line_buffer.clear();
        return t->sink->on_line(text::sanitize_utf8(rest));
    }
    return true;
}

// Takes one body piece. Returning 0 makes libcurl end the transfer with CURLE_WRITE_ERROR; the
// reason is recorded in the Transfer beforehand, so that run_hop can throw it in place of that
// general code.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->last_activity = Clock::now();
    if (!t->status_known) {
        t->status_known = true;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
        // Stays -1 when the server announces no length; then only the running count below enforces
        // the limit.
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        bool redirect = t->following && is_redirect_status(t->status);
        if (!redirect && announced > 0 &&
            static_cast<std::uint64_t>(announced) > t->request->max_body_bytes) {
            t->own_error.emplace(ErrorKind::too_large, "服务器返回的内容超过大小限制。");
            return 0;
        }
        const Sink& s = *t->sink;
        t->to_sink = !redirect && t->status < 400 && (s.on_line || s.on_data || !s.download_to.empty());
        if (t->to_sink && !s.download_to.empty()) {
            // Opened only once the status is known, so a redirect or an error reply does not
            // truncate an existing file. 0600 keeps a new file readable by its owner alone.
            int fd = ::open(s.download_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            t->file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
            if (!t->file) {
                if (fd >= 0) {
                    ::close(fd);
                }
                t->own_error.emplace(ErrorKind::file, "无法写入下载文件：" + s.download_to.string());
                return 0;
            }
        }
    }
    if (t->following && is_redirect_status(t->status)) {
        return len; // the body of a redirect is not kept
    }
    // Counts before keeping anything: with a limit of 10, two pieces of 6 bytes give 12 at the
    // second, which is refused whole. A body of exactly the limit passes.
    t->response.bytes_received += len;
    if (t->response.bytes_received > t->request->max_body_bytes) {
        t->own_error.emplace(ErrorKind::too_large, "服务器返回的内容超过大小限制。");
        return 0;
    }
    std::string_view piece(data, len);
    if (!t->to_sink) {
        t->response.body.append(piece);
        return len;
    }
    try {
        const Sink& s = *t->sink;
        if (t->file && std::fwrite(piece.data(), 1, piece.size(), t->file) != piece.size()) {
            t->own_error.emplace(ErrorKind::file, "无法写入下载文件：" + s.download_to.string());
            return 0;
        }
        if (s.on_data) {
            s.on_data(piece);
        }
        if (s.on_line && !deliver_lines(t, piece, false)) {
            t->stopped_by_handler = true;
            return 0;
        }
    } catch (...) {
        t->handler_error = std::current_exception();
        return 0;
    }
    return len;
}

bool any_set(const std::vector<CancelFlag>& flags) {
    for (const auto& f : flags) {
        if (is_set(f)) {
            return true;
        }
    }
    return false;
}

// libcurl's error buffer holds the more specific text but can be empty; the general text for the
// code then stands in.
std::string curl_detail(CURLcode code, const char* errbuf) {
    std::string d = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return trim_ascii(d);
}

// Sorts libcurl's codes into the kinds callers act on. Failed name lookups, TLS errors and
// connections broken while sending or receiving all count as `connect`; a code not listed becomes
// `protocol`.
HttpError map_curl_error(CURLcode code, const char* errbuf) {
    std::string detail = curl_detail(code, errbuf);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError(ErrorKind::timeout, "等待服务器响应超时");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return HttpError(ErrorKind::connect, "无法连接服务器（" + detail + "）");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpError(ErrorKind::invalid_request, "请求地址不正确。");
    default:
        return HttpError(ErrorKind::protocol, "网络传输失败（" + detail + "）");
    }
}

// A GET never sends `body`. For other methods, setting POSTFIELDS turns the request into a POST,
// and CUSTOMREQUEST then replaces the word on the request line, for example with PUT.
void set_method_and_body(CURL* easy, const std::string& method, const std::string& body) {
    std::string m = method;
    for (char& c : m) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (m == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (m == "POST" || m == "PATCH" || m == "PUT" || !body.empty()) {
        // The explicit size lets the body contain zero bytes and gives an empty POST a length of
        // 0. libcurl does not copy POSTFIELDS, so `body` must stay unchanged until the transfer
        // ends; the method string it does copy.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (m != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
}

// One hop. Returns the response; sets `redirect_to` when the reply is a redirect to follow.
Response run_hop(const Request& req, const Sink& sink, const Clock::time_point started,
                 std::string& redirect_to) {
    CURL* easy = curl_easy_init();
    if (!easy) {
        throw HttpError(ErrorKind::protocol, "网络组件初始化失败。");
    }
    Transfer t;
    t.request = &req;
    t.sink = &sink;
    t.easy = easy;
    t.following = req.follow_redirects;
    t.last_activity = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* header_list = nullptr;
    bool has_expect = false;
    for (const auto& [name, value] : req.headers) {
        // To libcurl "Name:" without a value means leaving that header out; "Name;" is its form
        // for sending the header empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        header_list = curl_slist_append(header_list, line.c_str());
        has_expect = has_expect || lower_ascii(name) == "expect";
    }
    if (!has_expect) {
        // Switches off libcurl's own "Expect: 100-continue", which can hold back a larger body
        // while it waits for the server's go-ahead. A caller's own Expect header wins.
        header_list = curl_slist_append(header_list, "Expect:");
    }

    // At least 1 ms, because libcurl reads a connect timeout of 0 as its long default. 0.5 seconds
    // gives 500. The same value limits silence during the transfer.
    long timeout_ms = static_cast<long>(std::max(1.0, req.timeout_seconds * 1000.0));
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would be unsafe with transfers running
    // on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Redirects are left to perform, which checks the new address and removes keys before anything
    // is sent there.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.proxy == Proxy::direct) {
        // An empty string also turns off proxies named in the environment; leaving the option
        // unset would let libcurl use them.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    set_method_and_body(easy, req.method, req.body);

    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    int running = 1;
    std::optional<HttpError> stop;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            stop.emplace(ErrorKind::protocol, "网络传输失败。");
            break;
        }
        // Checked before the flags and timeouts, so a transfer that has just finished is not
        // reported as cancelled or late.
        if (!running) {
            break;
        }
        auto now = Clock::now();
        if (any_set(req.stop_flags)) {
            stop.emplace(ErrorKind::cancelled, "请求已取消。");
            break;
        }
        if (now - t.last_activity > std::chrono::milliseconds(timeout_ms)) {
            stop.emplace(ErrorKind::timeout, "等待服务器响应超时");
            break;
        }
        // `started` comes from perform and is the same for all hops, so a chain of redirects
        // shares one total limit.
        if (req.total_timeout_seconds &&
            now - started > std::chrono::duration<double>(*req.total_timeout_seconds)) {
            stop.emplace(ErrorKind::timeout, "等待服务器响应超时");
            break;
        }
        // Wakes on network activity or after 50 ms at the latest, which bounds how long a stop
        // flag goes unnoticed here.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    CURLcode result = CURLE_OK;
    if (!stop) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
            }
        }
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* redirect_url = nullptr;
    // With following switched off, libcurl still works out the absolute target of the Location
    // header. The string belongs to the easy handle, so it is copied before the cleanup.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect_url);
    std::string redirect = redirect_url ? redirect_url : "";

    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    if (t.file) {
        bool ok = std::fflush(t.file) == 0;
        // `ok` stands last in these conditions so that the sync and the close run even after an
        // earlier step failed. A failure here counts only if nothing else went wrong first.
        ok = (::fsync(::fileno(t.file)) == 0) && ok;
        ok = (std::fclose(t.file) == 0) && ok;
        if (!ok && !stop && !t.own_error && !t.handler_error) {
            t.own_error.emplace(ErrorKind::file, "无法写入下载文件：" + sink.download_to.string());
        }
    }

    // The order matters: a handler's exception or an error of our own also shows up as
    // CURLE_WRITE_ERROR in `result`, so the precise causes are thrown before the libcurl code is
    // looked at.
    if (t.handler_error) {
        std::rethrow_exception(t.handler_error);
    }
    if (t.own_error) {
        throw *t.own_error;
    }
    if (stop) {
        throw *stop;
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped_by_handler)) {
        throw map_curl_error(result, errbuf);
    }
    // Only now is the body known to be complete, so a last line without a line feed can go out. No
    // libcurl frame is active any more, and an exception from the handler passes straight to the
    // caller.
    if (t.to_sink && sink.on_line && !t.stopped_by_handler) {
        deliver_lines(&t, {}, true);
    }
    t.response.status = status;
    t.response.url = req.url;
    if (req.follow_redirects && is_redirect_status(status) && !redirect.empty()) {
        redirect_to = redirect;
    }
    return std::move(t.response);
}

// `name` must be given in lower case, as only the list's side is converted. Removes all headers of
// that name.
void drop_header(Headers& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return lower_ascii(h.first) == name; });
}

} // namespace

// Looks a name up in any letter case; of several headers with the same name the first received is
// returned.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string key = lower_ascii(name);
    for (const auto& [n, v] : headers) {
        if (n == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::string Response::text() const { return text::sanitize_utf8(body); }

namespace {

// A curl string that is freed with the handle reading it.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
};

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    // Reads the URL as written: any scheme, dot segments kept.
    bool set(const std::string& url) {
        return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
    }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        CurlText value;
        if (curl_url_get(handle, part, &value.text, flags) != CURLUE_OK || !value.text) {
            return std::nullopt;
        }
        return std::string(value.text);
    }
    // The whole URL with its escapes in capitals, as RFC 3986 asks and as the pages compare them
    // (this libcurl writes the escapes it makes or normalises in small letters).
    std::optional<std::string> whole_url() const {
        auto url = get(CURLUPART_URL);
        if (url) {
            for (std::size_t i = 0; i + 2 < url->size(); ++i) {
                if ((*url)[i] == '%' && std::isxdigit(static_cast<unsigned char>((*url)[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>((*url)[i + 2]))) {
                    (*url)[i + 1] =
                        static_cast<char>(std::toupper(static_cast<unsigned char>((*url)[i + 1])));
                    (*url)[i + 2] =
                        static_cast<char>(std::toupper(static_cast<unsigned char>((*url)[i + 2])));
                    // Together with the loop's own step this moves past the escape: "a%2fb"
                    // becomes "a%2Fb" and the scan goes on at "b".
                    i += 2;
                }
            }
        }
        return url;
    }
};

} // namespace

// Gives nothing when libcurl rejects the URL or it lacks a scheme or host. The scheme is not
// limited to HTTP here; perform checks that itself.
std::optional<UrlParts> parse_url(const std::string& url) {
    global_init();
    CurlUrl u;
    if (!u.set(url)) {
        return std::nullopt;
    }
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    if (!scheme || !host) {
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = lower_ascii(*scheme);
    parts.host = lower_ascii(*host);
    // An IPv6 host loses its brackets, "[::1]" becoming "::1", the bare form is_loopback_host
    // compares with.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    // libcurl has checked the port: digits only, at most 65535.
    if (auto port = u.get(CURLUPART_PORT)) {
        parts.port = std::stoi(*port);
    }
    if (auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        parts.effective_port = std::stoi(*port);
    }
    parts.has_user_info = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value();
    parts.query = u.get(CURLUPART_QUERY);
    return parts;
}

// Replaces the whole query. libcurl is not asked to encode it, so `query` must already be escaped,
// for instance with percent_encode or form_encode.
std::optional<std::string> with_query(const std::string& url, const std::string& query) {
    global_init();
    CurlUrl u;
    if (!u.set(url) || curl_url_set(u.handle, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return u.whole_url();
}

std::optional<std::string> url_origin(const std::string& url) {
    global_init();
    CurlUrl u;
    if (!u.set(url) || curl_url_set(u.handle, CURLUPART_PATH, "", 0) != CURLUE_OK ||
        curl_url_set(u.handle, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(u.handle, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto origin = u.whole_url();
    if (origin && !origin->empty() && origin->back() == '/') {
        origin->pop_back(); // the root path libcurl writes
    }
    return origin;
}

std::string percent_encode(std::string_view text) {
    global_init();
    std::string out;
    if (text.empty()) {
        return out; // a length of 0 would make libcurl measure the text itself
    }
    if (char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))) {
        out = escaped;
        curl_free(escaped);
    }
    return out;
}

// Replacing after the encoding is unambiguous, as a "+" of the text is "%2B" by then: "a b+c"
// gives "a+b%2Bc".
std::string form_encode(std::string_view text) {
    return text::replace_all(percent_encode(text), "%20", "+");
}

std::string form_decode(std::string_view text) {
    global_init();
    if (text.empty()) {
        return {};
    }
    std::string plus_as_blank(text);
    // Must come before the unescaping; afterwards a "+" decoded from "%2B" would become a blank
    // too.
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    std::string out;
    int length = 0;
    if (char* decoded = curl_easy_unescape(nullptr, plus_as_blank.data(),
                                           static_cast<int>(plus_as_blank.size()), &length)) {
        // Uses the length libcurl reports, so a decoded zero byte does not cut the text short.
        out.assign(decoded, static_cast<std::size_t>(length));
        curl_free(decoded);
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    std::string h = lower_ascii(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    }
    if (h == "localhost" || h == "::1") {
        return true;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, h.c_str(), &addr) == 1) {
        return (ntohl(addr.s_addr) >> 24) == 127;
    }
    return false;
}

std::string url_host(const std::string& url) {
    auto parts = parse_url(url);
    return parts ? parts->host : std::string();
}

// Plain HTTP counts as secure only towards this machine, where the traffic does not leave it. A
// URL that cannot be parsed is not secure.
bool is_secure_url(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) {
        return false;
    }
    return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host));
}

// Blocks until the last hop is done and returns its response; failures come as exceptions. Error
// statuses such as 404 are returned as ordinary responses.
Response perform(const Request& request, const Sink& sink) {
    global_init();
    auto parts = parse_url(request.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
        throw HttpError(ErrorKind::invalid_request, "请求地址不正确。");
    }
    if (request.require_secure && !is_secure_url(request.url)) {
        throw HttpError(ErrorKind::insecure_url, "服务地址必须使用 HTTPS，已拒绝发送。");
    }
    if (any_set(request.stop_flags)) {
        throw HttpError(ErrorKind::cancelled, "请求已取消。");
    }
    const auto started = Clock::now();
    // A working copy, changed from hop to hop. Headers dropped for one target stay dropped, even
    // if a later redirect leads back to the first origin.
    Request hop = request;
    for (int redirects = 0;; ++redirects) {
        std::string redirect_to;
        Response r = run_hop(hop, sink, started, redirect_to);
        if (redirect_to.empty()) {
            return r;
        }
        // With max_redirects 2, two redirects are followed and a third throws, so at most three
        // requests are sent; 0 refuses the first redirect.
        if (redirects >= request.max_redirects) {
            throw HttpError(ErrorKind::redirect, "服务器跳转次数过多。");
        }
        // Applies even when require_secure is false: a request may start on plain HTTP, but no
        // redirect is followed to an insecure address.
        if (!is_secure_url(redirect_to)) {
            throw HttpError(ErrorKind::redirect, "服务器要求跳转到不安全的地址，已拒绝。");
        }
        // Keys go only back to the origin they were meant for: another scheme, host or port is another
        // server as far as a key is concerned.
        auto from = parse_url(hop.url);
        auto to = parse_url(redirect_to);
        if (!from || !to || from->scheme != to->scheme || from->host != to->host ||
            from->effective_port != to->effective_port) {
            for (const char* name : {"authorization", "api-key", "x-api-key", "cookie"}) {
                drop_header(hop.headers, name);
            }
        }
        std::string method = lower_ascii(hop.method);
        // After a 303, or a POST answered with 301 or 302, the next hop is a GET without body, so
        // the headers describing the body go too. 307 and 308 repeat the method and body.
        if (r.status == 303 || ((r.status == 301 || r.status == 302) && method == "post")) {
            hop.method = "GET";
            hop.body.clear();
            drop_header(hop.headers, "content-type");
            drop_header(hop.headers, "content-length");
        }
        hop.url = redirect_to;
    }
}

// Nobody can join the thread, so `work` must own or share whatever it uses.
void run_detached(const std::string& name, std::function<void()> work) {
    std::thread th([name, work = std::move(work)]() mutable {
        // Linux allows 16 bytes for a thread's name, the closing zero included; a longer one would
        // be refused, not shortened.
        std::string short_name = name.substr(0, 15);
        pthread_setname_np(pthread_self(), short_name.c_str());
        try {
            work();
        } catch (...) {
            // The owner has gone or handles results itself; nothing may escape a detached thread.
        }
    });
    th.detach();
}

namespace {

// Shared by fetch and its network thread through a shared_ptr, so it lives until the later of the
// two is finished. `lock` guards done, response and error; `abandoned` is read without it.
struct FetchState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::optional<Response> response;
    std::exception_ptr error;
    CancelFlag abandoned = make_cancel_flag();
};

} // namespace

// Waits for perform on another thread, so that the caller can cancel or give up at once. The
// sink's handlers run on that network thread and may still be called briefly after fetch has
// thrown, so what they refer to must outlive the call.
Response fetch(Request request, const Wait& wait, Sink sink) {
    if (is_set(wait.cancel)) {
        throw HttpError(ErrorKind::cancelled, "请求已取消。");
    }
    auto state = std::make_shared<FetchState>();
    request.stop_flags.push_back(state->abandoned);
    if (wait.cancel) {
        request.stop_flags.push_back(wait.cancel);
    }
    run_detached(wait.thread_name, [state, request = std::move(request), sink = std::move(sink)]() {
        std::optional<Response> r;
        std::exception_ptr err;
        try {
            r = perform(request, sink);
        } catch (...) {
            err = std::current_exception();
        }
        std::lock_guard<std::mutex> g(state->lock);
        state->response = std::move(r);
        state->error = err;
        state->done = true;
        state->cv.notify_all();
    });
    // Whatever way the caller leaves, the network thread is told to stop.
    struct Leave {
        FetchState* s;
        ~Leave() { s->abandoned->store(true); }
    } leave{state.get()};

    const auto started = Clock::now();
    for (;;) {
        if (is_set(wait.cancel)) {
            throw HttpError(ErrorKind::cancelled, "请求已取消。");
        }
        std::unique_lock<std::mutex> g(state->lock);
        // Testing `done` also covers a thread that finished before this wait began, and wake-ups
        // without cause.
        state->cv.wait_for(g, wait.poll_interval, [&] { return state->done; });
        if (state->done) {
            // A cancel set while the result came in wins over that result.
            if (is_set(wait.cancel)) {
                throw HttpError(ErrorKind::cancelled, "请求已取消。");
            }
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            return std::move(*state->response);
        }
        // Released before on_tick runs, so a slow callback does not keep the network thread from
        // storing its result.
        g.unlock();
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (wait.max_wait && waited >= *wait.max_wait) {
            throw HttpError(ErrorKind::timeout, "等待服务器响应超时");
        }
        if (wait.on_tick) {
            wait.on_tick(waited);
        }
    }
}

namespace {

// Names and file names stand inside a quoted header value: quotes and line breaks would let a file name
// add header lines of its own.
std::string header_safe(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '"' || c == '\r' || c == '\n') {
            c = '_';
        }
    }
    return out;
}

} // namespace

// Removes the characters that header_safe would turn into "_": a name with a quote between "a" and
// "b" becomes "ab" here and "a_b" there.
std::string multipart_file_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '"' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// Writes the plain fields first and the files after them, each group in the order given. Values go
// in byte for byte and are not searched for the boundary, so the caller must pass one that occurs
// in none of them.
std::string multipart_body(const std::string& boundary, const std::vector<MultipartPart>& parts) {
    std::string out;
    auto add = [&](const MultipartPart& p) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + header_safe(p.name) + "\"";
        if (p.filename) {
            out += "; filename=\"" + header_safe(*p.filename) + "\"";
        }
        out += "\r\n";
        if (p.filename && !p.content_type.empty()) {
            out += "Content-Type: " + header_safe(p.content_type) + "\r\n";
        }
        out += "\r\n";
        out += p.value;
        // This line break belongs to the boundary that follows, not to the value, so a value's own
        // final line feed is preserved.
        out += "\r\n";
    };
    for (const auto& p : parts) {
        if (!p.filename) {
            add(p);
        }
    }
    for (const auto& p : parts) {
        if (p.filename) {
            add(p);
        }
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

std::string new_multipart_boundary() { return "----PelmoraBoundary" + uuid4_hex(); }

} // namespace zorvan::http
