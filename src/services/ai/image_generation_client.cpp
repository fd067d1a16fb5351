/*
 * Turns a prompt and optional reference pictures into image bytes through an HTTP service.
 * generate checks its input, posts JSON without references or a multipart form with them, and
 * gives the reply to decode_image, which decodes inline base64 or downloads a link. Both kinds of
 * exchange pass through fetch_polled and share one cancel flag, which nothing here clears, so a
 * stopped client stays stopped. The credential resolver picks the user's key before the
 * environment's and builds a client on it.
 */
#include "services/ai/image_generation_client.h"

#include "core/base64.h"
#include "core/files.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/text.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/network_settings_service.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

constexpr const char* USER_AGENT = "Pelmora/0.1";
constexpr const char* CANCELLED_TEXT = "已停止生成图片。";
constexpr const char* NETWORK_TEXT = "生图线路连接中断，请检查网络后重试；已填写的提示词不会丢失。";
constexpr const char* DOWNLOAD_FAILED_TEXT = "生成成功，但图片下载失败，请重新尝试。";

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

std::string file_name(const fs::path& p) { return p.filename().string(); }

// Removes the request's temporary folder whatever way the request ends.
struct TempFolder {
    fs::path path;
    ~TempFolder() {
        if (!path.empty()) {
            // The error_code form reports a failed removal without throwing; an exception leaving
            // a destructor would end the program.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

// The order decides the message: balance markers come before the status, so a 429 whose body has
// "insufficient_quota" reports an empty balance, while a plain 429 asks the user to wait. The body
// is lower-cased first, so each needle must be written in lower case.
std::string error_text_for(long status, const std::string& raw_body) {
    std::string body = text::to_lower(text::sanitize_utf8(raw_body));
    auto has = [&](const char* needle) { return body.find(needle) != std::string::npos; };
    if (has("arrearage") || has("overdue payment") || has("balance exhausted") || has("insufficient_quota") ||
        has("credit_balance_exhausted")) {
        return "快连余额不足，暂时无法生成图片。";
    }
    if (status == 401 || status == 403 || has("invalid_api_key")) {
        return "快连密钥无效或没有GPT Image 2调用权限。";
    }
    if (status == 429) {
        return "当前生图请求较多，请稍等片刻再试。";
    }
    if (has("moderation") || has("safety")) {
        return "图片描述未通过安全检查，请调整描述后重试。";
    }
    return "图片生成暂时失败（错误" + std::to_string(status) + "），本次不会计入成功张数。";
}

} // namespace

std::string ImageGenerationClient::BASE_URL() {
    std::string host = service_host(provider::GPT_IMAGE);
    // Stays empty instead of becoming "/v1", because generate recognises a missing host by the
    // empty string.
    if (host.empty()) {
        return {};
    }
    // A host that already ends in "/v1" is kept, so "host" and "host/v1" both give "host/v1". The
    // size test keeps the subtraction from wrapping on shorter strings.
    if (host.size() >= 3 && host.compare(host.size() - 3, 3, "/v1") == 0) {
        return host;
    }
    return host + "/v1";
}

ImageGenerationClient::ImageGenerationClient(std::string api_key, Options options)
    : api_key_(text::trim(api_key)), cancel_flag_(make_cancel_flag()) {
    base_url_ = options.base_url ? *options.base_url : BASE_URL();
    // An address given in the options bypasses service_host and may still end in "/"; the request
    // paths bring their own leading slash. No "/v1" is added to it.
    while (!base_url_.empty() && base_url_.back() == '/') {
        base_url_.pop_back();
    }
    model_ = options.model ? *options.model : MODEL;
    // Ten seconds is the floor: an option of 3 gives 10, no option gives 180.
    timeout_ = std::max(10.0, options.timeout ? *options.timeout : DEFAULT_TIMEOUT_SECONDS);
    use_system_proxy_ =
        options.use_system_proxy ? *options.use_system_proxy : NetworkSettingsService().should_use_system_proxy();
}

// Only sets the flag and doesn't wait; the work ends at the next check_cancelled or through the
// wait that fetch_polled shares the flag with.
void ImageGenerationClient::cancel() { cancel_flag_->store(true, std::memory_order_release); }

void ImageGenerationClient::check_cancelled() const {
    if (is_set(cancel_flag_)) {
        throw ImageGenerationCancelled(CANCELLED_TEXT);
    }
}

std::vector<fs::path> ImageGenerationClient::_prepare_references(const std::vector<fs::path>& references,
                                                                 const fs::path& temp_dir) {
    std::vector<fs::path> prepared;
    int n = 0;
    for (const auto& reference : references) {
        // Counts each reference, also those sent unchanged, so a copy's name follows its position
        // and two copies can't overwrite each other: if only the second needs one, it is
        // reference_2.
        ++n;
        const std::string name = pictures::display_name(reference);
        // Only a real PNG, JPEG or WEBP picture within the picture limits goes to the service, whatever
        // its name says; it is read once for the check and the shrinking both.
        const pictures::Loaded loaded = pictures::load_file(reference);
        if (!loaded.checked) {
            throw ImageGenerationError(pictures::refusal_text(loaded.checked, name));
        }
        // Either limit is enough: a 3000x1000 picture of 1 MB is copied for its long side, while
        // one of 2048x2048 and exactly 6291456 bytes goes as it is.
        const bool needs_copy =
            loaded.bytes.size() > MAX_REFERENCE_UPLOAD_BYTES ||
            std::max(loaded.checked.width, loaded.checked.height) > MAX_REFERENCE_LONG_SIDE;
        if (!needs_copy) {
            // The original path goes into the list, so the result can mix the user's own files
            // with temporary ones; callers must not delete or alter what it names.
            prepared.push_back(reference);
            continue;
        }
        // Read at the reduced size (a large photo never needs its full size in memory) and upright: the
        // copy carries no orientation tag.
        const QImage scaled = pictures::read_preview_of_bytes(loaded.bytes, MAX_REFERENCE_LONG_SIDE);
        if (scaled.isNull()) {
            throw ImageGenerationError(pictures::refusal_text(loaded.checked, name));
        }
        // In its own kind, which the service takes as it is: a photo made a PNG would grow several times.
        // A PNG keeps the writer's usual compression (its "quality" 90 would mean none at all).
        const pictures::Kind kind = *loaded.checked.kind;
        const fs::path target = temp_dir / ("reference_" + std::to_string(n) + pictures::extension_of(kind));
        if (!scaled.save(qpath(target), pictures::format_of(kind), kind == pictures::Kind::png ? -1 : 90)) {
            throw ImageGenerationError("参考图压缩失败：" + name);
        }
        prepared.push_back(target);
    }
    return prepared;
}

// Posts one body with the key and returns the parsed JSON. Statuses from 400 up become a user
// message through error_text_for; other replies must be valid UTF-8 and valid JSON.
Json ImageGenerationClient::send(const std::string& url, const std::string& content_type, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + api_key_},
                       {"Content-Type", content_type},
                       {"Connection", "close"},
                       {"User-Agent", USER_AGENT}};
    request.body = std::move(body);
    request.proxy = use_system_proxy_ ? http::Proxy::system : http::Proxy::direct;
    request.timeout_seconds = timeout_;
    request.max_body_bytes = MAX_RESULT_BYTES;
    // The request carries the key: never over plain http except to this machine.
    request.require_secure = true;

    http::Response response = fetch_polled(std::move(request), NETWORK_TEXT);
    if (response.status >= 400) {
        throw ImageGenerationError(error_text_for(response.status, response.body));
    }
    // A garbled reply gets the same text as a broken connection, since the user can only retry in
    // both cases.
    if (!text::is_valid_utf8(response.body)) {
        throw ImageGenerationError(NETWORK_TEXT);
    }
    try {
        return json_text::loads(response.body);
    } catch (const std::exception&) {
        throw ImageGenerationError(NETWORK_TEXT);
    }
}

http::Response ImageGenerationClient::fetch_polled(http::Request request, const char* failure_text) {
    http::Wait wait;
    wait.cancel = cancel_flag_;
    wait.poll_interval = std::chrono::milliseconds(50);
    wait.thread_name = "image-generation-http";
    http::Response response;
    try {
        response = http::fetch(std::move(request), wait);
    } catch (const std::exception&) {
        // The flag is looked at before the failure is reported, so an exchange that broke off
        // after a stop comes out as cancelled, not as a network error.
        check_cancelled();
        throw ImageGenerationError(failure_text);
    }
    // A reply that arrives after the stop is dropped as well. Error statuses are returned
    // normally; send and download each test them.
    check_cancelled();
    return response;
}

std::string ImageGenerationClient::download(const std::string& url) {
    // The result link comes from outside: only https (or this machine), with a cap, and never the key.
    if (!http::is_secure_url(url)) {
        throw ImageGenerationError(DOWNLOAD_FAILED_TEXT);
    }
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", USER_AGENT}};
    request.proxy = use_system_proxy_ ? http::Proxy::system : http::Proxy::direct;
    request.timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
    request.max_body_bytes = MAX_RESULT_BYTES;
    request.require_secure = true;

    http::Response response = fetch_polled(std::move(request), DOWNLOAD_FAILED_TEXT);
    // An empty body must fail here, or generate would return zero bytes as a finished picture.
    if (response.status >= 400 || response.body.empty()) {
        throw ImageGenerationError(DOWNLOAD_FAILED_TEXT);
    }
    // A member of a local is not moved implicitly on return; the explicit move avoids copying a
    // body of up to 64 MB.
    return std::move(response.body);
}

// Reads only the first entry of "data", which fits the n of 1 in both request forms. Inline data
// wins over a link, and damaged base64 is an error even when a link is present too.
std::string ImageGenerationClient::decode_image(const Json& reply) {
    const Json* first = nullptr;
    if (reply.is_object()) {
        auto data = reply.find("data");
        if (data != reply.end() && data->is_array() && !data->empty()) {
            // Points into reply, so it is valid only as long as the caller's object lives.
            first = &(*data)[0];
        }
    }
    if (!first) {
        throw ImageGenerationError("生图接口没有返回图片，请稍后重试。");
    }
    std::string b64 = json_text::member_string(*first, "b64_json");
    if (!b64.empty()) {
        auto bytes = base64::decode_strict(b64);
        if (!bytes) {
            throw ImageGenerationError("返回的图片数据不完整，请重新生成。");
        }
        return std::move(*bytes);
    }
    std::string url = json_text::member_string(*first, "url");
    if (!url.empty()) {
        return download(url);
    }
    throw ImageGenerationError("生图接口没有返回可读取的图片。");
}

std::string ImageGenerationClient::generate(const std::string& prompt, const std::vector<fs::path>& reference_images,
                                            const std::string& size) {
    // A client stopped earlier refuses here, before any file or network work.
    check_cancelled();
    const std::string clean_prompt = text::trim(prompt);
    if (clean_prompt.empty()) {
        throw ImageGenerationError("请先填写图片描述。");
    }
    if (api_key_.empty()) {
        throw ImageGenerationError("尚未配置快连图像生成密钥。");
    }
    std::vector<fs::path> references;
    for (const auto& r : reference_images) {
        // Blank paths are dropped before the count, so four real paths and one blank still pass
        // the limit of four.
        if (!text::trim(r.string()).empty()) {
            references.push_back(r);
        }
    }
    if (static_cast<int>(references.size()) > MAX_REFERENCE_IMAGES) {
        throw ImageGenerationError("一次最多上传" + std::to_string(MAX_REFERENCE_IMAGES) + "张参考图，请减少后重试。");
    }
    if (base_url_.empty()) {
        throw ImageGenerationError(
            missing_host_message(provider::GPT_IMAGE, ai_provider(provider::GPT_IMAGE)->name));
    }

    Json reply;
    if (references.empty()) {
        Json body{{"model", model_}, {"prompt", clean_prompt}, {"size", size}, {"n", 1}};
        reply = send(base_url_ + "/images/generations", "application/json",
                     json_text::dumps(body, json_text::Profile::plain));
    } else {
        // Set up before the copies are made, so that a throw from _prepare_references also removes
        // those already written. The folder must last until the loop below has read the files.
        TempFolder temp{files::make_private_temp_dir("pelmora_refs_")};
        std::vector<fs::path> prepared = _prepare_references(references, temp.path);
        // Shrinking large pictures takes time; a stop during it is noticed before the upload is
        // put together.
        check_cancelled();
        std::vector<http::MultipartPart> parts{{"model", model_, std::nullopt, ""},
                                               {"prompt", clean_prompt, std::nullopt, ""},
                                               {"size", size, std::nullopt, ""},
                                               {"n", "1", std::nullopt, ""}};
        for (const auto& file : prepared) {
            // With an error_code the file checks don't throw filesystem_error, which callers
            // expecting ImageGenerationError would not catch.
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                throw ImageGenerationError("上传的参考图已经不存在，请重新选择。");
            }
            auto bytes = fs::file_size(file, ec);
            if (ec) {
                throw ImageGenerationError("上传的参考图已经不存在，请重新选择。");
            }
            // Files sent unchanged had at most 6291456 bytes when prepared, so this larger limit
            // can only meet one that has grown since or an unusually big copy. Testing the size
            // first avoids loading such a file.
            if (bytes > MAX_REFERENCE_BYTES) {
                throw ImageGenerationError("单张参考图不能超过20MB。");
            }
            std::string content;
            try {
                content = files::read_bytes(file);
            } catch (const std::exception&) {
                throw ImageGenerationError("上传的参考图已经不存在，请重新选择。");
            }
            // What is sent is checked again (the file may have changed since it was prepared); the type
            // follows the bytes sent: a JPEG named .png goes as image/jpeg.
            const pictures::Checked checked = pictures::check_bytes(content);
            if (!checked) {
                throw ImageGenerationError(pictures::refusal_text(checked, pictures::display_name(file)));
            }
            const std::optional<pictures::Kind> kind = checked.kind;
            // Each picture uses the same field name, and the parts keep the order of the caller's
            // references.
            parts.push_back({"image[]", std::move(content), http::multipart_file_name(file_name(file)),
                             pictures::mime_type_of(*kind)});
        }
        // Drawn anew for each request so that it is most unlikely to occur inside picture bytes.
        // The header and the body must carry the same string.
        const std::string boundary = "----Pelmora" + uuid4_hex();
        reply = send(base_url_ + "/images/edits", "multipart/form-data; boundary=" + boundary,
                     http::multipart_body(boundary, parts));
    }
    std::string image = decode_image(reply);
    // A stop that comes while the picture is being decoded still wins over the finished result.
    check_cancelled();
    return image;
}

// ---- credentials ------------------------------------------------------------------------------------

ImageGenerationCredentialResolver::ImageGenerationCredentialResolver(
    std::shared_ptr<AiCredentialService> credential_service)
    : credential_service_(credential_service ? std::move(credential_service)
                                             : std::make_shared<AiCredentialService>()) {}

std::optional<std::string> ImageGenerationCredentialResolver::user_key() const {
    auto key = credential_service_->get_api_key(provider::GPT_IMAGE);
    // A key of blanks counts as none, which lets resolve go on to the backend key.
    if (key && !text::trim(*key).empty()) {
        return text::trim(*key);
    }
    return std::nullopt;
}

std::optional<std::string> ImageGenerationCredentialResolver::backend_key() const {
    const char* value = std::getenv(BACKEND_ENVIRONMENT_NAME);
    if (!value) {
        return std::nullopt;
    }
    std::string key = text::trim(value);
    return key.empty() ? std::nullopt : std::optional<std::string>(key);
}

// The source is set together with the key, so it tells which of the two lookups succeeded.
std::optional<ImageApiRoute> ImageGenerationCredentialResolver::resolve() const {
    if (auto key = user_key()) {
        return ImageApiRoute{*key, "user"};
    }
    if (auto key = backend_key()) {
        return ImageApiRoute{*key, "backend"};
    }
    return std::nullopt;
}

std::unique_ptr<ImageGenerationClient>
ImageGenerationCredentialResolver::client(ImageGenerationClient::Options options) const {
    std::optional<ImageApiRoute> route = resolve();
    if (!route) {
        // No key is a normal outcome, so callers must test the pointer. The client's constructor
        // doesn't run then, which also spares its proxy check.
        return nullptr;
    }
    return std::make_unique<ImageGenerationClient>(std::move(route->api_key), std::move(options));
}

} // namespace zorvan
