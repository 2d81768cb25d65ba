/*
 * Tests the update check: reading the product API's manifest for a channel, falling back to the
 * code host's release listing only in narrow cases, reading checksums, decoding text bodies and
 * turning the outcome into an UpdateSnapshot. Each test starts a FakeHttpServer that answers
 * through a Routes table keyed by exact request target. The product and code-host origin variables
 * point at that server, and SetUp clears proxy and source variables so only what a test sets
 * applies. Manifests and listings are built as JSON text by helpers, with versions derived from
 * this build's own version. failure_of and release_of unwrap the outcome variant and record a
 * failure when it holds the other alternative.
 */
#include "install/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::install {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::Script;
using testing::SeenRequest;

// A mixed-case digest: the manifest carries k_digest, and the snapshot is expected to report
// k_digest_lower, the same digest in lower case.
constexpr std::string_view k_digest = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
constexpr std::string_view k_digest_lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// Message expected whenever the product API is unavailable and no fallback to the code host
// happens.
constexpr std::string_view k_unavailable = "Zorla's release service is temporarily unavailable";
// Routes matches the full target, so the query string has to appear exactly as written here.
constexpr std::string_view k_listing_target = "/repos/varnholtai/zorla/releases?per_page=30";

/// The product version with its patch number raised by `steps`: a release
/// that many steps newer than this build.
std::string version_after(int steps) {
    // Only the patch number moves: if this build were 1.4.2, version_after(1) would give "1.4.3",
    // one step newer.
    return std::to_string(k_product_version_major) + "." + std::to_string(k_product_version_minor) + "." +
           std::to_string(k_product_version_patch + steps);
}
const std::string k_newer = version_after(1);

/// Answers by exact request target; anything else is a 404.
class Routes {
public:
    // set can run after the server has started (the listing route needs server.origin()), so every
    // access locks.
    void set(std::string target, Script script) {
        std::lock_guard lock(m_mutex);
        m_scripts[std::move(target)] = std::move(script);
    }
    // Called from the server for every request; returns a copy of the Script, and any target not
    // registered gets a 404.
    Script operator()(const SeenRequest& request) const {
        std::lock_guard lock(m_mutex);
        const auto found = m_scripts.find(request.target);
        return found == m_scripts.end() ? answer(404, "not here") : found->second;
    }

private:
    // mutable so the const call operator can still lock.
    mutable std::mutex m_mutex;
    std::map<std::string, Script> m_scripts;
};

/// A product manifest of `version` with one Linux x86-64 package.
std::string manifest(std::string_view version, std::string_view channel = "stable") {
    // The version appears in the package name, the release URL and the download URL. Passing a
    // different channel builds the wrong-channel case.
    const std::string name = "varnholt-zorla-" + std::string(version) + "-linux-x64.deb";
    return R"({"schemaVersion":1,"channel":")" + std::string(channel) + R"(","version":")" + std::string(version) +
           R"(","releaseUrl":"https://github.com/varnholtai/zorla/releases/tag/v)" + std::string(version) +
           R"(","releasedAt":"2025-01-01T00:00:00Z","notes":"Fixes.","assets":[{"os":"linux","arch":"x64","name":")" +
           name + R"(","url":"https://github.com/varnholtai/zorla/releases/download/v)" + std::string(version) + "/" +
           name + R"(","sha256":")" + std::string(k_digest) + R"(","bytes":1000}]})";
}

struct ListedAsset {
    std::string name;
    std::string url;
    int size = 10;
};

// body_json is inserted raw, so the default gives JSON null and callers supply string notes
// already quoted. Each asset takes its name, download URL and size from a ListedAsset.
std::string listed_release(std::string_view tag, bool draft, bool prerelease, const std::vector<ListedAsset>& assets,
                           std::string_view body_json = "null") {
    std::string text = R"({"tag_name":")" + std::string(tag) + R"(","html_url":"https://example.test/releases/)" +
                       std::string(tag) + R"(","draft":)" + (draft ? "true" : "false") +
                       R"(,"prerelease":)" + (prerelease ? "true" : "false") + R"(,"body":)" +
                       std::string(body_json) + R"(,"assets":[)";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        if (i > 0) text += ",";
        text += R"({"name":")" + assets[i].name + R"(","browser_download_url":")" + assets[i].url +
                R"(","size":)" + std::to_string(assets[i].size) + "}";
    }
    return text + "]}";
}

std::string listing(const std::vector<std::string>& releases) {
    std::string text = "[";
    // Joins the release objects with commas inside one JSON array; an empty list gives "[]".
    for (std::size_t i = 0; i < releases.size(); ++i) text += (i > 0 ? "," : "") + releases[i];
    return text + "]";
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // State and config files live in the temporary home. Proxy variables are cleared so requests
    // go straight to the fake server.
    void SetUp() override {
        set("VARNHOLT_ZORLA_HOME", (m_home / "state").string());
        set("VARNHOLT_USER_CONFIG_PATH", (m_home / "config.json").string());
        for (const char* name : zorla::testing::k_proxy_variables) set(name, std::nullopt);
        for (const char* name : {"VARNHOLT_ZORLA_UPDATE_SOURCE", "VARNHOLT_ZORLA_UPDATE_REPO", "VARNHOLT_ZORLA_API_URL",
                                 "VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN", "VARNHOLT_ZORLA_CODE_HOST_WEB_ORIGIN"}) {
            set(name, std::nullopt);
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    // The product API origin alone is set here, while use_code_host sets both the code host's API
    // and web origins to the same server.
    void use_product(const FakeHttpServer& server) { set("VARNHOLT_ZORLA_API_URL", server.origin()); }
    void use_code_host(const FakeHttpServer& server) {
        set("VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN", server.origin());
        set("VARNHOLT_ZORLA_CODE_HOST_WEB_ORIGIN", server.origin());
    }

    /// A release `tag` of the official repository served by `server`, with a
    /// Linux package and (when `with_checksums`) its `checksums.txt`.
    std::string code_host_release(const FakeHttpServer& server, std::string_view tag, std::string_view version,
                                  bool with_checksums, bool draft = false, bool prerelease = false,
                                  std::string_view body_json = "null") {
        // Asset URLs start at the server's origin, so both the package and CHECKSUMS.txt downloads
        // reach the fake server.
        const std::string base = server.origin() + "/varnholtai/zorla/releases/download/" + std::string(tag) + "/";
        const std::string package = "varnholt-zorla-" + std::string(version) + "-linux-x64.deb";
        std::vector<ListedAsset> assets{{package, base + package}};
        if (with_checksums) assets.push_back({"CHECKSUMS.txt", base + "CHECKSUMS.txt"});
        return listed_release(tag, draft, prerelease, assets, body_json);
    }

    static std::string checksums_target(std::string_view tag) {
        return "/varnholtai/zorla/releases/download/" + std::string(tag) + "/CHECKSUMS.txt";
    }

    // The static `none` gives a reference that stays valid when the outcome holds a release; the
    // EXPECT has already marked the test failed.
    static const DiscoveryError& failure_of(const UpdateCheckOutcome& outcome) {
        static const DiscoveryError none{"", "", Error::message("the check succeeded")};
        const auto* failure = std::get_if<DiscoveryError>(&outcome);
        EXPECT_NE(failure, nullptr);
        return failure != nullptr ? *failure : none;
    }

    // gtest evaluates the streamed message only when the check fails, that is only when failure is
    // non-null.
    static const UpdateRelease& release_of(const UpdateCheckOutcome& outcome) {
        static const UpdateRelease none;
        const auto* failure = std::get_if<DiscoveryError>(&outcome);
        EXPECT_EQ(failure, nullptr) << failure->message();
        return failure == nullptr ? std::get<UpdateRelease>(outcome) : none;
    }

    testing::TempDir m_home;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The product path makes exactly one plain GET carrying only the product user-agent, with no
// accept header and an empty body. The snapshot's pretty JSON then lists the fields in a fixed
// order, with the digest lowercased.
TEST_F(UpdateCheckTest, ProductManifestGivesTheReleaseAndTheSnapshot) {
    Routes routes;
    routes.set("/v1/releases/stable/manifest", answer(200, manifest(k_newer)));
    FakeHttpServer server(std::ref(routes));
    use_product(server);
    use_code_host(server);

    const UpdateCheckOutcome outcome = check_for_updates("stable");
    const UpdateRelease& release = release_of(outcome);
    EXPECT_EQ(release.version, k_newer);
    EXPECT_EQ(release.source, "zorla-api");
    EXPECT_EQ(release.manifest_url, server.origin() + "/v1/releases/stable/manifest");
    ASSERT_EQ(release.assets.size(), 1u);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/releases/stable/manifest");
    EXPECT_EQ(seen[0].header("user-agent"), "varnholt-zorla/" ZORLA_VERSION);
    EXPECT_EQ(seen[0].header("accept"), std::nullopt);
    EXPECT_EQ(seen[0].body, "");

    state::ZorlaConfig config;
    // Arguments are the checked-at text, the configuration, the device id and the outcome; the
    // snapshot fields below come from these four.
    const UpdateSnapshot snapshot = make_update_snapshot("unix-ms:1700000000000", config, "device-1", outcome);
    std::string text;
    serialize_update_snapshot(snapshot, text, json::Style::pretty);
    const std::string deb = "varnholt-zorla-" + k_newer + "-linux-x64.deb";
    EXPECT_EQ(text, "{\n"
                    "  \"success\": true,\n"
                    "  \"checkedAt\": \"unix-ms:1700000000000\",\n"
                    "  \"channel\": \"stable\",\n"
                    "  \"clientType\": \"zorla\",\n"
                    "  \"surface\": \"zorla-daemon\",\n"
                    "  \"deviceId\": \"device-1\",\n"
                    "  \"currentVersion\": \"" ZORLA_VERSION "\",\n"
                    "  \"latestAllowedVersion\": \"" + k_newer + "\",\n"
                    "  \"updateAvailable\": true,\n"
                    "  \"manifestUrl\": \"" +
                        server.origin() +
                        "/v1/releases/stable/manifest\",\n"
                        "  \"error\": null,\n"
                        "  \"source\": \"zorla-api\",\n"
                        "  \"releaseUrl\": \"https://github.com/varnholtai/zorla/releases/tag/v" + k_newer + "\",\n"
                        "  \"downloadUrl\": \"https://github.com/varnholtai/zorla/releases/download/v" + k_newer +
                        "/" +
                        deb +
                        "\",\n"
                        "  \"downloadName\": \"" +
                        deb +
                        "\",\n"
                        "  \"downloadSha256\": \"" +
                        std::string(k_digest_lower) +
                        "\",\n"
                        "  \"notes\": \"Fixes.\"\n"
                        "}");
}

// Fallback happens only when the source variable is unset or exactly "auto", case and spaces
// included. The product failure also has to be one of 404, 429, 500, 503 or a body cut short.
// "AUTO", "auto " and "zorla" report the product failure instead.
TEST_F(UpdateCheckTest, UnavailableProductFallsBackToTheCodeHostOnlyForAuto) {
    struct Case {
        std::string name;
        std::optional<std::string> source;
        Script product;
        bool falls_back;
    };
    // A 2xx head whose body ends early.
    const Script cut_short{"HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"schemaVersion\":1"};
    const Case cases[] = {
        {"unset 503", std::nullopt, answer(503, "busy"), true},
        {"auto 404", "auto", answer(404), true},
        {"auto 429", "auto", answer(429), true},
        {"auto 500", "auto", answer(500), true},
        {"auto body cut short", "auto", cut_short, true},
        {"AUTO 503", "AUTO", answer(503), false},
        {"zorla 503", "zorla", answer(503), false},
        {"auto with a space 503", "auto ", answer(503), false},
        {"zorla body cut short", "zorla", cut_short, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routes routes;
        routes.set("/v1/releases/stable/manifest", c.product);
        FakeHttpServer server(std::ref(routes));
        // The listing embeds server.origin(), so this route is added after the server is built;
        // Routes locks for that reason.
        routes.set(std::string(k_listing_target),
                   answer(200, listing({code_host_release(server, "v" + k_newer, k_newer, false)})));
        use_product(server);
        use_code_host(server);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", c.source);

        const UpdateCheckOutcome outcome = check_for_updates("stable");
        if (c.falls_back) {
            const UpdateRelease& release = release_of(outcome);
            EXPECT_EQ(release.source, "github:varnholtai/zorla");
            EXPECT_EQ(release.manifest_url, server.origin() + "/repos/varnholtai/zorla/releases");
            EXPECT_EQ(release.version, k_newer);
        } else {
            const DiscoveryError& failure = failure_of(outcome);
            EXPECT_EQ(failure.source, "zorla-api");
            EXPECT_EQ(failure.manifest_url, server.origin() + "/v1/releases/stable/manifest");
            EXPECT_EQ(failure.message(), k_unavailable);
            // Without fallback, not a single request reaches the code host's listing.
            EXPECT_TRUE(server.requests_to("/repos/").empty());
        }
    }
}

// Even with source "auto", these failures are reported as product failures after exactly one
// request. The cases are 403, an unfollowed 302, a non-200 2xx without a manifest, a manifest for
// the wrong channel, an oversized body and an unavailable nightly channel.
TEST_F(UpdateCheckTest, OtherProductFailuresNeverReachTheCodeHost) {
    struct Case {
        std::string name;
        std::string channel;
        Script script;
        std::string error;
    };
    // The manifest plus k_manifest_limit spaces always goes over the limit, whatever the
    // manifest's own length.
    const std::string too_big = manifest(k_newer) + std::string(k_manifest_limit, ' ');
    const Case cases[] = {
        {"forbidden", "stable", answer(403, "no"), "Zorla release service returned HTTP 403"},
        {"redirect not followed", "stable", answer(302, "", "Location: /moved\r\n"),
         "Zorla release service returned HTTP 302"},
        {"another 2xx without a manifest", "stable", answer(201, "{}"),
         "Invalid Zorla release metadata: missing field `schemaVersion` at line 1 column 2"},
        {"wrong channel", "stable", answer(200, manifest(k_newer, "beta")),
         "Invalid Zorla release version or channel"},
        {"too large", "stable", answer(200, too_big), "Zorla release metadata is too large"},
        {"nightly unavailable", "nightly", answer(503, ""), std::string(k_unavailable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routes routes;
        routes.set("/v1/releases/" + c.channel + "/manifest", c.script);
        // The redirect target would serve a valid manifest, so the 302 error proves the redirect
        // is not followed.
        routes.set("/moved", answer(200, manifest(k_newer)));
        FakeHttpServer server(std::ref(routes));
        routes.set(std::string(k_listing_target),
                   answer(200, listing({code_host_release(server, "v" + k_newer, k_newer, false)})));
        use_product(server);
        use_code_host(server);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", "auto");

        const UpdateCheckOutcome outcome = check_for_updates(c.channel);
        const DiscoveryError& failure = failure_of(outcome);
        EXPECT_EQ(failure.message(), c.error);
        EXPECT_EQ(failure.source, "zorla-api");
        EXPECT_EQ(failure.manifest_url, server.origin() + "/v1/releases/" + c.channel + "/manifest");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The limit applies to the whole body, however many reads it arrives in. Exactly k_manifest_limit
// bytes is accepted and one byte more is refused, both in a single piece and in nine pieces sent 5
// ms apart.
TEST_F(UpdateCheckTest, ManifestSizeLimitCountsEveryPiece) {
    const std::string body = manifest(k_newer);
    struct Case {
        std::size_t size;
        std::size_t pieces;
        bool read;
    };
    const Case cases[] = {
        {k_manifest_limit, 1, true},
        {k_manifest_limit, 9, true},
        {k_manifest_limit + 1, 1, false},
        {k_manifest_limit + 1, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.pieces) + " pieces");
        // Trailing white space after the manifest is allowed.
        Script script = answer(200, body + std::string(c.size - body.size(), ' '));
        script.pieces = c.pieces;
        script.pause = 5ms;
        Routes routes;
        routes.set("/v1/releases/stable/manifest", script);
        FakeHttpServer server(std::ref(routes));
        use_product(server);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", "zorla");

        const UpdateCheckOutcome outcome = check_for_updates("stable");
        if (c.read) {
            EXPECT_EQ(release_of(outcome).version, k_newer);
        } else {
            EXPECT_EQ(failure_of(outcome).message(), "Zorla release metadata is too large");
        }
    }
}

// A plain-http remote origin and an unparsable one are refused before any request. The manifest
// URL stays empty, and there is no code-host fallback even under "auto".
TEST_F(UpdateCheckTest, InvalidApiOriginFailsWithoutAnyRequest) {
    struct Case {
        std::string address;
        std::string error;
    };
    const Case cases[] = {
        {"http://example.test", "Zorla API must be an HTTPS origin or local development server"},
        {"not a url", "Invalid Zorla API origin: relative URL without a base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Routes routes;
        FakeHttpServer server(std::ref(routes));
        use_code_host(server);
        set("VARNHOLT_ZORLA_API_URL", c.address);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", "auto");

        const UpdateCheckOutcome outcome = check_for_updates("stable");
        const DiscoveryError& failure = failure_of(outcome);
        EXPECT_EQ(failure.message(), c.error);
        EXPECT_EQ(failure.source, "zorla-api");
        EXPECT_EQ(failure.manifest_url, "");
        EXPECT_TRUE(server.requests().empty());
    }
}

// run_update_check refuses the nightly channel from the code host without any request, reporting
// the source "configuration". checked_at comes from the clock in the "unix-ms:" form, and every
// release field stays empty.
TEST_F(UpdateCheckTest, NightlyFromTheCodeHostIsRefusedByConfiguration) {
    Routes routes;
    FakeHttpServer server(std::ref(routes));
    use_product(server);
    use_code_host(server);
    set("VARNHOLT_ZORLA_UPDATE_SOURCE", "github");

    state::ZorlaConfig config;
    config.update_channel = "nightly";
    const UpdateSnapshot snapshot = run_update_check(config, "device-9");
    EXPECT_FALSE(snapshot.success);
    EXPECT_EQ(snapshot.source, "configuration");
    EXPECT_EQ(snapshot.manifest_url, "");
    EXPECT_EQ(snapshot.error, "Nightly updates require Zorla's release API; GitHub's moving nightly tag does not "
                              "supply a versioned installer manifest.");
    EXPECT_EQ(snapshot.channel, "nightly");
    EXPECT_EQ(snapshot.device_id, "device-9");
    EXPECT_TRUE(snapshot.checked_at.starts_with("unix-ms:")) << snapshot.checked_at;
    EXPECT_FALSE(snapshot.latest_allowed_version || snapshot.release_url || snapshot.download_url ||
                 snapshot.download_name || snapshot.download_sha256 || snapshot.notes);
    EXPECT_TRUE(server.requests().empty());
}

// The draft and the prerelease are skipped for stable, and the first remaining release in listing
// order wins, even though a later entry has the higher version_after(2).
TEST_F(UpdateCheckTest, CodeHostTakesTheFirstReleaseOfTheChannelInListingOrder) {
    Routes routes;
    FakeHttpServer server(std::ref(routes));
    // Notes of 3999 ASCII letters and three two-byte letters: cut after the
    // first two-byte one, not at 4000 bytes.
    const std::string notes = std::string(3999, 'n') + "\u00e9\u00e9\u00e9";
    routes.set(std::string(k_listing_target),
               answer(200, listing({
                               code_host_release(server, "v" + version_after(4), version_after(4), true,
                                                 /*draft=*/true),
                               code_host_release(server, "v" + version_after(3) + "-rc.1",
                                                 version_after(3) + "-rc.1", true, false, true),
                               code_host_release(server, "v" + k_newer, k_newer, true, false, false,
                                                 "\"" + notes + "\""),
                               code_host_release(server, "v" + version_after(2), version_after(2), true),
                           })));
    // UTF-16LE without a byte-order mark: the Content-Type decides.
    std::string utf16;
    // Interleaving a zero byte after each char gives UTF-16LE only because the line is pure ASCII.
    // The two spaces and '*' use the binary-mode checksum line form.
    for (const char c : std::string(k_digest) + "  *varnholt-zorla-" + k_newer + "-linux-x64.deb\r\n") {
        utf16 += c;
        utf16 += '\0';
    }
    // With no byte-order mark, only the charset in this header makes the digest line readable.
    routes.set(checksums_target("v" + k_newer), answer(200, utf16, "Content-Type: text/plain; charset=UTF-16LE\r\n"));
    use_product(server);
    use_code_host(server);
    set("VARNHOLT_ZORLA_UPDATE_SOURCE", "github");

    const UpdateCheckOutcome outcome = check_for_updates("stable");
    const UpdateRelease& release = release_of(outcome);
    EXPECT_EQ(release.version, k_newer);
    EXPECT_EQ(release.release_url, "https://example.test/releases/v" + k_newer);
    EXPECT_EQ(release.notes, std::string(3999, 'n') + "\u00e9");
    EXPECT_EQ(release.source, "github:varnholtai/zorla");
    EXPECT_EQ(release.manifest_url, server.origin() + "/repos/varnholtai/zorla/releases");

    const auto listing_requests = server.requests_to("/repos/");
    ASSERT_EQ(listing_requests.size(), 1u);
    EXPECT_EQ(listing_requests[0].header("user-agent"), "varnholt-zorla/" ZORLA_VERSION);
    // With source "github" the product API is never asked, and the checksums file is fetched
    // exactly once.
    EXPECT_TRUE(server.requests_to("/v1/").empty());
    EXPECT_EQ(server.requests_to(checksums_target("v" + k_newer)).size(), 1u);

    const UpdateSnapshot snapshot = make_update_snapshot("unix-ms:5", state::ZorlaConfig{}, "device-1", outcome);
    EXPECT_TRUE(snapshot.success);
    EXPECT_TRUE(snapshot.update_available);
    EXPECT_EQ(snapshot.download_name, "varnholt-zorla-" + k_newer + "-linux-x64.deb");
    EXPECT_EQ(snapshot.download_url,
              server.origin() + "/varnholtai/zorla/releases/download/v" + k_newer + "/varnholt-zorla-" + k_newer +
                  "-linux-x64.deb");
    EXPECT_EQ(snapshot.download_sha256, k_digest_lower);
}

// When checksums are absent, missing, failing or cut short, the release and its newer version are
// still reported. The asset's sha256 stays empty, and the snapshot then offers no download name,
// URL or digest.
TEST_F(UpdateCheckTest, ReleaseWithoutUsableChecksumsOffersNoInstaller) {
    struct Case {
        std::string name;
        bool listed;
        Script checksums;
    };
    // A single space between digest and name, the text-mode checksum line form.
    const std::string line = std::string(k_digest) + " varnholt-zorla-" + k_newer + "-linux-x64.deb\n";
    const Case cases[] = {
        {"not listed", false, answer(200, line)},
        {"404", true, answer(404, line)},
        {"500", true, answer(500, line)},
        {"hangs up", true, Script{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routes routes;
        FakeHttpServer server(std::ref(routes));
        routes.set(std::string(k_listing_target),
                   answer(200, listing({code_host_release(server, "v" + k_newer, k_newer, c.listed)})));
        routes.set(checksums_target("v" + k_newer), c.checksums);
        use_code_host(server);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", "github");

        const UpdateCheckOutcome outcome = check_for_updates("stable");
        const UpdateRelease& release = release_of(outcome);
        ASSERT_EQ(release.assets.size(), 1u);
        EXPECT_EQ(release.assets[0].sha256, "");
        const UpdateSnapshot snapshot = make_update_snapshot("unix-ms:5", state::ZorlaConfig{}, "d", outcome);
        EXPECT_TRUE(snapshot.success);
        EXPECT_EQ(snapshot.latest_allowed_version, k_newer);
        EXPECT_TRUE(snapshot.update_available);
        EXPECT_FALSE(snapshot.download_url || snapshot.download_name || snapshot.download_sha256);
    }
}

// VARNHOLT_ZORLA_UPDATE_REPO switches the listing to "me/fork", and both the source and the
// manifest URL name it. "[]" plus limit−2 spaces is exactly k_code_host_answer_limit bytes and is
// read; one more space goes over the cap. The self-redirect keeps answering 302 until the redirect
// limit ends the fetch.
TEST_F(UpdateCheckTest, CodeHostFailuresNameTheListing) {
    struct Case {
        std::string name;
        Script listing;
        std::string error;  // a prefix when it ends in ": "; "{origin}" stands for the server's
    };
    const Case cases[] = {
        {"status", answer(500, "[]"), "GitHub releases returned HTTP 500 for me/fork"},
        {"not json", answer(200, "[{"), "parse GitHub releases: "},
        {"no release of the channel", answer(200, "[]"), "no stable release published for me/fork"},
        {"listing at the cap", answer(200, "[]" + std::string(k_code_host_answer_limit - 2, ' ')),
         "no stable release published for me/fork"},
        {"listing over the cap", answer(200, "[]" + std::string(k_code_host_answer_limit - 1, ' ')),
         "parse GitHub releases: HTTP response body exceeds 4194304 bytes"},
        {"too many redirects", answer(302, "", "Location: /repos/me/fork/releases?per_page=30\r\n"),
         "fetch {origin}/repos/me/fork/releases?per_page=30: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routes routes;
        routes.set("/repos/me/fork/releases?per_page=30", c.listing);
        FakeHttpServer server(std::ref(routes));
        use_code_host(server);
        set("VARNHOLT_ZORLA_UPDATE_SOURCE", "github");
        set("VARNHOLT_ZORLA_UPDATE_REPO", "me/fork");

        const UpdateCheckOutcome outcome = check_for_updates("stable");
        const DiscoveryError& failure = failure_of(outcome);
        EXPECT_EQ(failure.source, "github:me/fork");
        EXPECT_EQ(failure.manifest_url, server.origin() + "/repos/me/fork/releases");
        std::string expected = c.error;
        if (const auto at = expected.find("{origin}"); at != std::string::npos) {
            // 8 is the length of "{origin}".
            expected.replace(at, 8, server.origin());
        }
        // A prefix match plus a longer message checks that some transport detail follows the fixed
        // text.
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(failure.message().starts_with(expected)) << failure.message();
            EXPECT_GT(failure.message().size(), expected.size());
        } else {
            EXPECT_EQ(failure.message(), expected);
        }
    }
}

// The code host follows the 301 to /elsewhere. A release equal to this build's version gives no
// available update.
TEST_F(UpdateCheckTest, CodeHostFollowsRedirectsAndReportsAnUnreachableHost) {
    Routes routes;
    routes.set(std::string(k_listing_target), answer(301, "moved", "Location: /elsewhere\r\n"));
    FakeHttpServer server(std::ref(routes));
    routes.set("/elsewhere",
               answer(200, listing({code_host_release(server, "v" ZORLA_VERSION, ZORLA_VERSION, false)})));
    use_code_host(server);
    set("VARNHOLT_ZORLA_UPDATE_SOURCE", "github");
    const UpdateCheckOutcome outcome = check_for_updates("stable");
    EXPECT_EQ(release_of(outcome).version, ZORLA_VERSION);
    EXPECT_FALSE(make_update_snapshot("unix-ms:5", state::ZorlaConfig{}, "d", outcome).update_available);

    // A port nobody listens on any more.
    std::string closed_origin;
    {
        // The server is destroyed at the end of this block, so its port refuses connections. Only
        // the API origin is changed below; the web origin still names the first server.
        FakeHttpServer gone([](const SeenRequest&) { return answer(200); });
        closed_origin = gone.origin();
    }
    set("VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN", closed_origin);
    const UpdateCheckOutcome unreachable = check_for_updates("stable");
    const DiscoveryError& failure = failure_of(unreachable);
    const std::string fetch = "fetch " + closed_origin + std::string(k_listing_target) + ": ";
    EXPECT_TRUE(failure.message().starts_with(fetch)) << failure.message();
    EXPECT_GT(failure.message().size(), fetch.size());
}

// A product API that never answers is cut off by product_total. The source is unset here, so the
// timeout counts as unavailable and falls back to the code host, well under 5 s in total. With
// source "zorla" the same timeout gives the unavailable message.
TEST_F(UpdateCheckTest, HangingProductApiIsBoundedByItsTimeOut) {
    Routes routes;
    routes.set("/v1/releases/stable/manifest", Script{"", /*hang=*/true});
    FakeHttpServer server(std::ref(routes));
    routes.set(std::string(k_listing_target),
               answer(200, listing({code_host_release(server, "v" + k_newer, k_newer, false)})));
    use_product(server);
    use_code_host(server);

    UpdateCheckTimeouts timeouts;
    timeouts.product_total = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const UpdateCheckOutcome outcome = check_for_updates("stable", timeouts);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(release_of(outcome).source, "github:varnholtai/zorla");

    set("VARNHOLT_ZORLA_UPDATE_SOURCE", "zorla");
    EXPECT_EQ(failure_of(check_for_updates("stable", timeouts)).message(), k_unavailable);
}

// A newer patch's prerelease counts as newer, while a prerelease of this build's own version does
// not. A two-part version with a higher minor counts as newer too.
TEST_F(UpdateCheckTest, SnapshotComparesTheReleaseWithTheOwnVersion) {
    struct Case {
        std::string version;
        bool newer;
    };
    const std::string next_minor =
        std::to_string(k_product_version_major) + "." + std::to_string(k_product_version_minor + 1);
    const Case cases[] = {
        {ZORLA_VERSION, false}, {k_newer + "-rc.1", true}, {ZORLA_VERSION "-rc.1", false}, {next_minor, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        UpdateRelease release;
        release.version = c.version;
        release.source = "zorla-api";
        const UpdateSnapshot snapshot = make_update_snapshot("unix-ms:1", state::ZorlaConfig{}, "d", release);
        EXPECT_TRUE(snapshot.success);
        EXPECT_EQ(snapshot.update_available, c.newer);
        EXPECT_EQ(snapshot.latest_allowed_version, c.version);
        EXPECT_EQ(snapshot.error, std::nullopt);
    }
}

// A byte-order mark wins over any charset, and a charset wins over the UTF-8 default. Charset
// names match without regard to case, quotes or a space after ';'. An unknown charset falls back
// to UTF-8. Bad UTF-8, an unpaired high surrogate and an odd trailing byte in UTF-16 each become
// U+FFFD, and a surrogate pair becomes one code point.
TEST(DecodeTextBody, ByteOrderMarkThenCharsetThenUtf8) {
    struct Case {
        std::string bytes;
        std::optional<std::string> content_type;
        std::string text;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"abc", std::nullopt, "abc"},
        {"\xEF\xBB\xBF" "abc", "text/plain; charset=utf-16le", "abc"},
        {"\xFF\xFE" "a\0b\0"s, std::nullopt, "ab"},
        {"\xFE\xFF\0a\0b"s, "text/plain; charset=iso-8859-1", "ab"},
        {"a\0b\0"s, "text/plain; charset=UTF-16LE", "ab"},
        {"\0a\0b"s, "text/plain;charset=\"utf-16be\"", "ab"},
        {"\xE9t\xE9", "text/plain; Charset=ISO-8859-1", "\u00e9t\u00e9"},
        {"\x80", "text/plain; charset=latin1", "\u20ac"},
        {"a\xFF" "b", "text/plain", "a\uFFFDb"},
        {"a\xFF" "b", "text/plain; charset=nonsense", "a\uFFFDb"},
        {"\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16le", "\U0001F600"},
        {"\x00\xD8" "a\0"s, "text/plain; charset=utf-16le", "\uFFFDa"},
        {"a\0b"s, "text/plain; charset=utf-16le", "a\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        // Converts to an optional string_view that points into c's own string, which lives through
        // the call.
        const auto content_type =
            c.content_type ? std::optional<std::string_view>(*c.content_type) : std::optional<std::string_view>();
        EXPECT_EQ(decode_text_body(c.bytes, content_type), c.text);
    }
}

}  // namespace
}  // namespace zorla::install
