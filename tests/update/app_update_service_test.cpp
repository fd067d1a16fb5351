/*
 * Runs the application's update service against a package server on the loopback address and
 * checks what it downloads, refuses and hands to the separate updater. The fixture makes a key
 * pair, a package of 1000 bytes and a signature over its digest, and `service()` builds a service
 * that trusts that key. A test then calls `download`, and some pass the resulting path on to
 * `prepare_handover` or `apply_zip`, which depend on that earlier download. Temporary files go to
 * a folder of the test's own, so what a call leaves behind can be counted.
 */
#include "core/config.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/user_data_folder.h"
#include "services/update/app_update_service.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Takes two digits at a time: "7a" gives 122, the byte 'z'. The input must have an even number of
// hex digits; `stoi` throws on a pair that does not start with one.
std::string hex_to_bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A loopback package server: "/pkg" sends the package with its length, "/chunked" without one.
class PackageServer {
public:
    // The handlers capture `this` and read `body_` from the server's thread, so the object has to
    // stay where it was built and `body_` must not change while the server runs.
    explicit PackageServer(std::string body) : body_(std::move(body)) {
        server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/zip");
        });
        server_.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
                // `offset` is the number of bytes already sent. A package of 1000 bytes goes out
                // in ten pieces of 100; the next call has offset 1000 and ends the response with
                // `done()`.
                if (offset < body_.size()) {
                    sink.write(body_.data() + offset, std::min<size_t>(100, body_.size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // One byte, then a byte now and then: never idle long enough for the inactivity time-out.
        server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Returning false ends the response. Without the look at `stopping_` a connection
                // still open would keep the server thread busy and the join in the destructor
                // waiting.
                return !stopping_ && sink.write("z", 1);
            });
        });
        // The system picks a free port, and binding happens here rather than in the thread, so
        // `url()` knows the number before the server starts to listen.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waiting for the loop to run keeps a very short test from calling `stop()` before there
        // is anything to stop, which would leave `join()` hanging.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~PackageServer() {
        // The flag comes first so that the trickle handler gives up, then the server is stopped,
        // and only then can the thread be joined.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string body_;
    std::atomic<bool> stopping_{false};
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class AppUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys = ed25519::generate_key_pair();
        package = std::string(1000, 'z');
        digest = files::sha256_hex(package);
        signature = sign(digest);
        fs::create_directories(install / "runtime");
    }
    void TearDown() override { config::set_resources_dir_for_tests({}); }

    // What gets signed is the signing context followed by the 32 raw digest bytes, not the 64 hex
    // characters. A change to either part makes every signature here invalid.
    std::string sign(const std::string& hex) {
        return base64::encode(
            ed25519::sign(keys.private_pem, UpdateSignatureVerifier::SIGNING_CONTEXT() + hex_to_bytes(hex)));
    }
    // The proxy is switched off so that requests to the loopback server go straight there, and the
    // canvas agrees to stop unless a test replaces the hook.
    AppUpdateService service() {
        AppUpdateService svc(install, UpdateSignatureVerifier::from_pem(keys.public_pem));
        svc.use_system_proxy = [] { return false; };
        svc.timeout_seconds = 5;
        svc.stop_canvas = [](const fs::path&, std::string&) { return true; };
        return svc;
    }
    // Turns the outcome into one string, so a table can list refusals and successes alike.
    // Exceptions of other types are not caught and fail the test.
    std::string download_error(AppUpdateService& svc, const std::string& url, const std::string& sha,
                               const std::string& sig) {
        try {
            svc.download(url, sha, sig);
        } catch (const AppUpdateError& e) {
            return e.what();
        }
        return "(downloaded)";
    }

    test::TempDir dir;
    test::EnvGuard local{"LOCALAPPDATA", (dir / "local").string()};
    // A member only so that the folder is made during construction, after `dir` and before TMPDIR
    // points to it. The order of these declarations is therefore part of the set-up.
    bool tmp_made = fs::create_directories(dir / "tmp");
    test::EnvGuard tmp{"TMPDIR", (dir / "tmp").string()};
    fs::path install = dir / "install";
    ed25519::KeyPairPem keys;
    std::string package, digest, signature;
};

} // namespace

TEST_F(AppUpdateTest, DownloadRefusals) {
    PackageServer server(package);
    std::string other_sig = sign(files::sha256_hex("another package"));
    std::string upper = text::to_upper(digest);
    // `digest.substr(1)` has 63 digits and 64 times 'g' is no hex, so both fail as malformed. 64
    // times 'a' is well formed and fails only against the bytes received. A signature with a blank
    // inside is a format error, while one made for another package is an invalid signature.
    struct Case {
        std::string url, sha, sig, message;
    } cases[] = {
        {"  ", digest, signature, "还没有安装包地址，请向客服索取后再更新。"},
        {"http://updates.example.test/pkg.zip", digest, signature, "更新包必须通过 HTTPS 下载。"},
        {"ftp://127.0.0.1/pkg", digest, signature, "更新包必须通过 HTTPS 下载。"},
        {server.url("/pkg"), digest.substr(1), signature, "更新清单缺少有效的 SHA-256，已取消更新。"},
        {server.url("/pkg"), std::string(64, 'g'), signature, "更新清单缺少有效的 SHA-256，已取消更新。"},
        {server.url("/pkg"), std::string(64, 'a'), signature, "安装包校验失败，没有覆盖当前版本。"},
        {server.url("/pkg"), digest, other_sig, "更新包数字签名无效。"},
        {server.url("/pkg"), digest, "", "更新包数字签名无效。"},
        {server.url("/pkg"), digest, signature.substr(0, 4) + " " + signature.substr(4), "更新签名格式不正确。"},
        {server.url("/missing"), digest, signature, "下载更新失败，已保留当前版本。"},
        {"http://127.0.0.1:1/pkg", digest, signature, "下载更新失败，已保留当前版本。"},
        {server.url("/pkg"), upper, signature, "(downloaded)"},
    };
    for (const auto& c : cases) {
        // A new service for each row, so nothing verified for one row can help the next.
        auto svc = service();
        EXPECT_EQ(download_error(svc, c.url, c.sha, c.sig), c.message) << c.url << " " << c.sig;
    }
    // Failed downloads leave no temporary folder behind: only the one accepted package remains.
    int folders = 0;
    for (auto& e : fs::directory_iterator(dir / "tmp")) {
        EXPECT_EQ(e.path().filename().string().rfind("zorvian_update_", 0), 0u);
        EXPECT_TRUE(fs::exists(e.path() / "update.zip"));
        ++folders;
    }
    EXPECT_EQ(folders, 1);
}

TEST_F(AppUpdateTest, SizeBoundCountsBytesReceived) {
    PackageServer server(package);
    for (const char* path : {"/pkg", "/chunked"}) {
        auto svc = service();
        // With 1000 bytes a bound of 999 refuses and a bound of 1000 accepts, so the bound is
        // inclusive. The chunked path announces no length, so there the count has to come from the
        // bytes as they arrive.
        svc.max_bytes = package.size() - 1;
        EXPECT_EQ(download_error(svc, server.url(path), digest, signature), "更新包超过安全大小限制。") << path;
        auto exact = service();
        exact.max_bytes = package.size();
        EXPECT_EQ(download_error(exact, server.url(path), digest, signature), "(downloaded)") << path;
    }
}

TEST_F(AppUpdateTest, DownloadEndsAtItsTotalTimeLimitOrItsCancelAndLeavesNothing) {
    PackageServer server(package);
    auto slow = service();
    // The inactivity limit of 60 seconds cannot end this transfer, since a byte comes about every
    // 20 ms. Only the total limit of 0.3 seconds can, after some fifteen bytes.
    slow.timeout_seconds = 60;
    slow.total_timeout_seconds = 0.3;
    EXPECT_EQ(download_error(slow, server.url("/trickle"), digest, signature),
              "下载更新失败，已保留当前版本。");
    auto cancelled = service();
    // The flag is raised before the download begins, and the cancel has its own message, different
    // from that of a failed transfer.
    cancelled.cancel->store(true);
    EXPECT_EQ(download_error(cancelled, server.url("/trickle"), digest, signature),
              "已取消下载更新，当前版本保持不变。");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(AppUpdateTest, HandOverThatIsNotStartedLeavesNothing) {
    PackageServer server(package);
    files::write_bytes(install / config::UPDATER_RELATIVE, "#!/bin/sh\n");
    auto svc = service();
    // Preparing only copies the updater and keeps the package; nothing is started. Until it is
    // discarded, the hand-over owns both temporary folders.
    const UpdateHandover handover = svc.prepare_handover(svc.download(server.url("/pkg"), digest, signature));
    EXPECT_EQ(handover.updater.parent_path().parent_path(), dir / "tmp");
    EXPECT_TRUE(fs::exists(handover.updater));
    EXPECT_TRUE(fs::exists(handover.package));
    AppUpdateService::discard(handover);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(AppUpdateTest, PublicKeyFromResources) {
    config::set_resources_dir_for_tests(dir / "res");
    // Built without a verifier, so the key comes from the resources folder. The same service sees
    // the file written below, which means the key is read at each download and not once at
    // construction. The key's error also comes instead of a connection error.
    AppUpdateService svc(install);
    svc.use_system_proxy = [] { return false; };
    EXPECT_EQ(download_error(svc, "https://127.0.0.1:1/x", digest, signature),
              "正式程序缺少更新验签公钥，已取消更新。");
    files::write_bytes(dir / "res" / "update_public_key.pem", "garbage");
    EXPECT_EQ(download_error(svc, "https://127.0.0.1:1/x", digest, signature), "更新验签公钥无法读取。");
}

TEST_F(AppUpdateTest, HandOverStartsTheUpdaterCopyWithFiveOptionsInOrder) {
    PackageServer server(package);
    auto svc = service();
    EXPECT_THROW(
        {
            try {
                svc.apply_zip(dir / "nothing.zip");
            } catch (const AppUpdateError& e) {
                // The message is checked here and the exception thrown on, so that EXPECT_THROW
                // can check its type as well.
                EXPECT_STREQ(e.what(), "更新包缺少已验证的下载凭证。");
                throw;
            }
        },
        AppUpdateError);
    fs::path pkg = svc.download(server.url("/pkg"), digest, signature);
    EXPECT_EQ(files::read_bytes(pkg), package);
    EXPECT_EQ(pkg.filename(), "update.zip");

    // No updater in the installation: refused before the canvas is asked to stop.
    bool canvas_asked = false;
    // The hook records whether it was asked at all: the canvas must not be stopped for an update
    // that cannot go ahead.
    svc.stop_canvas = [&](const fs::path&, std::string&) {
        canvas_asked = true;
        return true;
    };
    try {
        svc.apply_zip(pkg);
        ADD_FAILURE() << "no error";
    } catch (const AppUpdateError& e) {
        EXPECT_STREQ(e.what(), "当前安装缺少独立更新器，不能安全覆盖主程序。");
    }
    EXPECT_FALSE(canvas_asked);

    fs::path record = dir / "args.txt";
    // The script writes its folder and arguments to a `.tmp` file and then renames it, so a record
    // that exists is complete and the polling below cannot read half of it.
    files::write_bytes(install / config::UPDATER_RELATIVE,
                       "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                           record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(install / config::UPDATER_RELATIVE, fs::perms::owner_all);

    // The canvas refusing to stop ends the hand-over with its reason.
    svc.stop_canvas = [](const fs::path&, std::string& err) {
        err = "画布正在生成任务，请等待任务完成后再更新软件。";
        return false;
    };
    try {
        svc.apply_zip(pkg);
        ADD_FAILURE() << "no error";
    } catch (const AppUpdateError& e) {
        EXPECT_STREQ(e.what(), "画布正在生成任务，请等待任务完成后再更新软件。");
    }
    EXPECT_FALSE(svc.external_update_pending());

    svc.stop_canvas = [](const fs::path&, std::string&) { return true; };
    // The package is still usable after the two refusals above: a failed hand-over does not use up
    // its verified download.
    EXPECT_EQ(svc.apply_zip(pkg), fs::weakly_canonical(install));
    EXPECT_TRUE(svc.external_update_pending());
    // The updater runs on its own after `apply_zip` returns, so the record is awaited for up to
    // 500 × 10 ms, about five seconds.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto lines = text::split_lines(files::read_bytes(record));
    // One line for the working folder and two for each of the five options: 1 + 5 × 2 = 11.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].rfind((dir / "tmp" / "zorv_updater_").string(), 0), 0u) << lines[0];
    std::vector<std::string> args(lines.begin() + 1, lines.end());
    std::vector<std::string> expected{"--archive", pkg.string(), "--install-root", fs::weakly_canonical(install).string(),
                                      "--pid", std::to_string(::getpid()), "--sha256", digest,
                                      "--signature", signature};
    EXPECT_EQ(args, expected);
}

TEST_F(AppUpdateTest, DeclinedVersionState) {
    auto svc = service();
    EXPECT_EQ(svc.skipped_version(), "");
    // The unrelated key `other` has to survive the rewrite, and the blanks around the version are
    // dropped before it is stored.
    files::write_bytes(user_data_folder::update_state_file(), R"({"other": 1, "skipped_version": "0.1"})");
    svc.skip_version("  v0.3.0 ");
    EXPECT_EQ(svc.skipped_version(), "v0.3.0");
    EXPECT_EQ(files::read_bytes(user_data_folder::update_state_file()),
              "{\n  \"other\": 1,\n  \"skipped_version\": \"v0.3.0\"\n}");
    svc.skip_version("");
    EXPECT_EQ(svc.skipped_version(), "");
    // A state file that cannot be parsed counts as no declined version, and the next
    // `skip_version` replaces it instead of failing.
    files::write_bytes(user_data_folder::update_state_file(), "[broken");
    EXPECT_EQ(svc.skipped_version(), "");
    svc.skip_version("1.0");
    EXPECT_EQ(svc.skipped_version(), "1.0");
}
