/*
 * Tests how a state root resolves to an ownership context. The token in the user config, the
 * ownership receipt, the owner pointer and the folder tree must all agree before a context is
 * returned. OwnershipTree lays out a fresh tree through make_ownership_fixture and points
 * VARNHOLT_USER_CONFIG_PATH at that tree's config for as long as it lives. outcome turns each
 * result into "none", "context" or the error text, so whole tables compare as strings. Further
 * tests cover the namespace walk, path comparison, the identity JSON behind the owner key, the
 * fixture program, and the size and type rules for pointer and control files.
 */
#include "state/ownership.hpp"

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/fake_clock.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_ownership_fixture;
using testing::OwnershipFixture;
using testing::OwnershipFixtureOptions;
using testing::OwnershipFlaw;
using testing::ScopedEnv;
using testing::TempDir;

// Shared expected texts. The not-found text ends with the OS error number in the form these errors
// print it.
constexpr const char* k_not_found = "No such file or directory (os error 2)";
constexpr const char* k_redirect = "owned data directories cannot redirect outside their namespace";
constexpr const char* k_invalid_record = "invalid ownership record";

/// "none", "context", or "error: <full chain>".
std::string outcome(const Result<std::optional<OwnershipContext>>& resolved) {
    // The error is checked first, so a failed result can never read as "none".
    if (!resolved.ok()) return "error: " + resolved.error().to_string();
    return resolved->has_value() ? "context" : "none";
}

/// One state root with its own user configuration, signed in through
/// VARNHOLT_USER_CONFIG_PATH for the test's lifetime.
class OwnershipTree {
public:
    // Initialisation follows declaration order. m_dir exists before m_root and the default config
    // path are built from it, and the variable is set before the body lays the tree out.
    explicit OwnershipTree(const OwnershipFixtureOptions& options = {})
        : m_root(m_dir / "state"),
          m_options(with_config_path(options)),
          m_config_variable("VARNHOLT_USER_CONFIG_PATH", m_options.user_config_path.string()) {
        remake(m_options);
    }

    /// Lays the tree out again (files replaced, folders kept).
    void remake(const OwnershipFixtureOptions& options) {
        // On failure the previous fixture is kept and the test is marked failed but continues.
        // Later checks then run against the old paths instead of crashing.
        auto made = make_ownership_fixture(m_root, options);
        if (!made.ok()) {
            ADD_FAILURE() << made.error().to_string();
            return;
        }
        m_fixture = std::move(*made);
    }

    const OwnershipFixtureOptions& options() const { return m_options; }
    const OwnershipFixture& fixture() const { return m_fixture; }
    StateLayout base() const { return state_layout_for_root(m_root); }
    // Without a clock argument the resolver uses its own. The overload below lets a fake clock
    // decide expiry.
    Result<std::optional<OwnershipContext>> resolve() const { return resolve_ownership_context(base()); }
    Result<std::optional<OwnershipContext>> resolve(const WallClock& clock) const {
        return resolve_ownership_context(base(), clock);
    }
    const TempDir& dir() const { return m_dir; }

private:
    OwnershipFixtureOptions with_config_path(OwnershipFixtureOptions options) const {
        // The default config path lies inside the temp folder, so a tree never reads the real
        // user's config.
        if (options.user_config_path.empty()) options.user_config_path = m_dir / "agent-cli" / "config.json";
        return options;
    }

    TempDir m_dir;
    fs::path m_root;
    OwnershipFixtureOptions m_options;
    ScopedEnv m_config_variable;
    OwnershipFixture m_fixture;
};

// Each search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. For example, "{receipt}" replaced by "/t/{receipt}" finishes after one pass,
// because the next search starts at index 12.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Flaws that mean no owned context applies give "none". Flaws in a receipt or tree that is present
// give an error. A few tolerated variants, such as a loose data root separator or a missing
// control file, still give "context".
TEST(ResolveOwnershipContext, EveryFlawHasItsOutcome) {
    // "{receipt}" and "{pointer}" stand for the paths of the tree at hand.
    const std::map<OwnershipFlaw, std::string> expected = {
        {OwnershipFlaw::no_token, "none"},
        {OwnershipFlaw::blank_token, "none"},
        {OwnershipFlaw::no_user_config, "none"},
        {OwnershipFlaw::expired, "none"},
        {OwnershipFlaw::expires_now, "none"},
        {OwnershipFlaw::bad_expiry, "none"},
        {OwnershipFlaw::fingerprint_mismatch, "none"},
        {OwnershipFlaw::fingerprint_upper_case, "none"},
        {OwnershipFlaw::not_ready, "none"},
        {OwnershipFlaw::version_2, "none"},
        {OwnershipFlaw::null_actor, "error: a ready context requires an actor and owner"},
        {OwnershipFlaw::missing_owner, "error: a ready context requires an actor and owner"},
        {OwnershipFlaw::actor_other_id, "error: invalid owned identity"},
        {OwnershipFlaw::actor_other_issuer, "error: invalid owned identity"},
        {OwnershipFlaw::other_kind, "error: invalid owned identity"},
        {OwnershipFlaw::long_owner_id, "error: invalid owned identity"},
        {OwnershipFlaw::bad_generation, "error: invalid owned identity"},
        {OwnershipFlaw::wrong_scope_key, "error: owner key does not match the verified identity"},
        {OwnershipFlaw::swapped_identity_order, "error: owner key does not match the verified identity"},
        {OwnershipFlaw::wrong_data_root, "error: owned paths do not match the selected dataset"},
        {OwnershipFlaw::data_root_other_case, "error: owned paths do not match the selected dataset"},
        {OwnershipFlaw::data_root_loose_separators, "context"},
        {OwnershipFlaw::receipt_at_limit, "context"},
        {OwnershipFlaw::oversized_receipt, std::string("error: ") + k_invalid_record},
        {OwnershipFlaw::receipt_not_utf8, "error: read {receipt}: stream did not contain valid UTF-8"},
        {OwnershipFlaw::receipt_directory, std::string("error: ") + k_invalid_record},
        {OwnershipFlaw::receipt_link, std::string("error: ") + k_invalid_record},
        {OwnershipFlaw::receipt_dangling_link, "none"},
        {OwnershipFlaw::no_receipt, "none"},
        {OwnershipFlaw::owner_dir_missing, std::string("error: ") + k_not_found},
        {OwnershipFlaw::owner_dir_link, std::string("error: ") + k_redirect},
        {OwnershipFlaw::pointer_missing, std::string("error: read {pointer}: ") + k_not_found},
        {OwnershipFlaw::pointer_other_dataset, "none"},
        {OwnershipFlaw::pointer_version_2, "none"},
        {OwnershipFlaw::dataset_dir_link, std::string("error: ") + k_redirect},
        {OwnershipFlaw::member_homes_link, std::string("error: ") + k_redirect},
        {OwnershipFlaw::member_homes_dangling_link, std::string("error: ") + k_redirect},
        {OwnershipFlaw::state_dir_file, std::string("error: ") + k_redirect},
        {OwnershipFlaw::app_dir_missing, std::string("error: ") + k_not_found},
        {OwnershipFlaw::state_root_link, std::string("error: ") + k_redirect},
        {OwnershipFlaw::control_short_token, "context"},
        {OwnershipFlaw::no_control, "context"},
    };
    // The loop runs over every known flaw rather than over the map, so a flaw added without a row
    // fails instead of being silently skipped.
    for (const auto flaw : testing::all_ownership_flaws()) {
        const auto name = std::string(testing::ownership_flaw_name(flaw));
        const auto found = expected.find(flaw);
        if (found == expected.end()) {
            ADD_FAILURE() << "no expected outcome for the flaw " << name;
            continue;
        }
        OwnershipFixtureOptions options;
        // Exactly one flaw per tree, so each outcome can be traced to that flaw alone.
        options.flaws = {flaw};
        const OwnershipTree tree(options);
        // The placeholders are filled in per tree, because each tree lives in its own temp folder.
        std::string want = replace_all(found->second, "{receipt}", tree.fixture().receipt_path.string());
        want = replace_all(want, "{pointer}", tree.fixture().pointer_path.string());
        EXPECT_EQ(outcome(tree.resolve()), want) << name;
    }
}

TEST(ResolveOwnershipContext, ValidTreeGivesTheWholeContext) {
    OwnershipFixtureOptions options;
    // Turned off so that the context below must report false for can_write.
    options.can_write = false;
    const OwnershipTree tree(options);
    const auto& made = tree.fixture();
    auto resolved = tree.resolve();
    ASSERT_EQ(outcome(resolved), "context");
    const OwnershipContext& context = **resolved;

    // The fingerprint is the SHA-256 hex of the token as written.
    EXPECT_EQ(context.credential_fingerprint, util::sha256_hex(made.token));
    EXPECT_EQ(context.generation, made.generation);
    // A literal key pins the derivation for the fixture's default identity. If the fixture and the
    // resolver changed their hashing together, the next line alone would still pass.
    EXPECT_EQ(context.owner_key, "23a3fd6d9fe58dadfd4d2a4af351fcea9dd373144430018df8176924585c4549");
    EXPECT_EQ(context.owner_key, made.owner_key);
    EXPECT_EQ(context.dataset_id, made.dataset_id);
    EXPECT_EQ(context.actor.id, "user-7f3a");
    EXPECT_EQ(context.actor.email, "maker@example.test");
    EXPECT_EQ(context.owner.kind, "user");
    EXPECT_EQ(context.owner.issuer, "https://id.example.test");
    EXPECT_FALSE(context.can_write);
    EXPECT_EQ(context.app_root, made.app_dir);
    EXPECT_EQ(context.workspace_root, made.member_homes_dir);

    // Dataset files live in the dataset's state folder; machine-wide ones
    // stay in the shared root.
    const StateLayout base = tree.base();
    // Dataset-specific files move to the dataset's state folder, while the daemon file, binaries,
    // config, install, device, update and web-server files keep their paths under the shared root.
    const StateLayout& layout = context.layout;
    EXPECT_EQ(layout.root, made.state_dir);
    EXPECT_EQ(layout.queue_dir, made.state_dir / "queue");
    EXPECT_EQ(layout.runs_dir, made.state_dir / "runs");
    EXPECT_EQ(layout.server_log, made.state_dir / "server.log");
    EXPECT_EQ(layout.telemetry_file, made.state_dir / "telemetry.jsonl");
    EXPECT_EQ(layout.channels_file, made.state_dir / "channels.json");
    EXPECT_EQ(layout.daemon_otlp_log, made.state_dir / "logs" / "daemon.otlp.jsonl");
    EXPECT_EQ(layout.daemon_file, base.root / "daemon.json");
    EXPECT_EQ(layout.bin_dir, base.bin_dir);
    EXPECT_EQ(layout.config_file, base.config_file);
    EXPECT_EQ(layout.install_file, base.install_file);
    EXPECT_EQ(layout.device_id_file, base.device_id_file);
    EXPECT_EQ(layout.update_file, base.update_file);
    EXPECT_EQ(layout.web_server_file, base.web_server_file);
    EXPECT_EQ(layout.web_server_log, base.web_server_log);
}

TEST(ResolveOwnershipContext, IssuerMustBeItsOwnOrigin) {
    struct Case {
        const char* issuer;
        const char* outcome;
    };
    const Case cases[] = {
        {"https://id.example.test", "context"},
        {"https://id.example.test:8443", "context"},
        {"http://localhost", "context"},
        {"http://localhost:3000", "context"},
        {"http://127.0.0.1:9000", "context"},
        {"http://[::1]:9000", "context"},
        {"https://id.example.test/", "error: invalid owned identity issuer"},
        {"https://id.example.test:443", "error: invalid owned identity issuer"},
        {"https://id.example.test/path", "error: invalid owned identity issuer"},
        {"https://ID.example.test", "error: invalid owned identity issuer"},
        {"HTTPS://id.example.test", "error: invalid owned identity issuer"},
        {"https://user@id.example.test", "error: invalid owned identity issuer"},
        {"https://id.example.test?x", "error: invalid owned identity issuer"},
        {"http://localhost:80", "error: invalid owned identity issuer"},
        {"http://id.example.test", "error: invalid owned identity issuer"},
        {"http://127.0.0.2:8080", "error: invalid owned identity issuer"},
        {"ftp://id.example.test", "error: invalid owned identity issuer"},
        {"not a url", "error: relative URL without a base"},
    };
    for (const auto& c : cases) {
        OwnershipFixtureOptions options;
        options.issuer = c.issuer;
        const OwnershipTree tree(options);
        EXPECT_EQ(outcome(tree.resolve()), c.outcome) << c.issuer;
    }
}

// With a team owner, an actor id different from the owner id is accepted. For a user owner, the
// actor_other_id flaw is an error.
TEST(ResolveOwnershipContext, TeamOwnerAcceptsAnyActor) {
    OwnershipFixtureOptions options;
    options.owner_kind = "team";
    options.owner_id = "team-1";
    options.actor_id = "member-9";
    const OwnershipTree tree(options);
    auto resolved = tree.resolve();
    ASSERT_EQ(outcome(resolved), "context");
    EXPECT_EQ((*resolved)->actor.id, "member-9");
    EXPECT_EQ((*resolved)->owner.id, "team-1");
}

TEST(ResolveOwnershipContext, TokenIsTrimmedBeforeHashing) {
    const OwnershipTree tree;
    const auto& made = tree.fixture();
    // The token is surrounded by spaces and a JSON newline escape. Getting a context shows the
    // fingerprint is taken after trimming.
    testing::write_file(made.user_config_path, "{\"auth\":{\"token\":\"  " + made.token + "\\n\"}}");
    EXPECT_EQ(outcome(tree.resolve()), "context");
}

// Trace: the receipt expires at k_laid_out + 1s. At +999,999,999ns the current whole second is
// still k_laid_out, which is before expiry, so the context holds. At +1s the current second equals
// the expiry and the result is "none". The comparison is therefore strict and done on whole
// seconds.
TEST(ResolveOwnershipContext, ExpiryMustLieAfterTheCurrentSecond) {
    // A receipt that expires one second ahead serves to the end of the
    // current second, and not a moment longer.
    constexpr std::chrono::seconds k_laid_out{1'700'000'000};
    testing::FakeClock clock(k_laid_out);
    OwnershipFixtureOptions options;
    options.now = clock.system_now();
    options.expires_in_seconds = 1;
    const OwnershipTree tree(options);
    const struct {
        std::chrono::nanoseconds at;
        const char* outcome;
    } cases[] = {
        {k_laid_out - 1s, "context"},
        {k_laid_out, "context"},
        {k_laid_out + 999'999'999ns, "context"},
        {k_laid_out + 1s, "none"},
        {k_laid_out + 2s, "none"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the clock time in nanoseconds.
        SCOPED_TRACE(c.at.count());
        clock.set(c.at);
        EXPECT_EQ(outcome(tree.resolve(clock.system())), c.outcome);
    }
}

TEST(ResolveOwnershipContext, ReceiptParseErrorPassesThrough) {
    const OwnershipTree tree;
    // The receipt lacks generation. The parser's message, with line and column, comes through with
    // no prefix added.
    testing::write_file(tree.fixture().receipt_path, R"({"version":1,"state":"ready"})");
    EXPECT_EQ(outcome(tree.resolve()), "error: missing field `generation` at line 1 column 29");
}

TEST(ResolveOwnershipContext, TokenFilesArePrivate) {
    const OwnershipTree tree;
    // Both files that carry tokens must be readable and writable by the owner only (mode 0600).
    struct stat info {};
    ASSERT_EQ(::stat(tree.fixture().user_config_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(tree.fixture().control_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(OwnershipContextUnchanged, NoticesEveryChangeThatMatters) {
    OwnershipTree tree;
    auto started = tree.resolve();
    ASSERT_EQ(outcome(started), "context");
    const OwnershipContext context = **started;
    const StateLayout base = tree.base();
    // The baseline: the same tree, checked right after resolving, must count as unchanged.
    EXPECT_TRUE(ownership_context_unchanged(base, context));

    // Same generation, token and dataset, written again: unchanged.
    OwnershipFixtureOptions same = tree.options();
    // Token, generation and dataset are copied from the started context, so rewriting the files
    // keeps the same values and must still count as unchanged.
    same.token = tree.fixture().token;
    same.generation = context.generation;
    same.dataset_id = context.dataset_id;
    tree.remake(same);
    EXPECT_TRUE(ownership_context_unchanged(base, context));

    struct Change {
        const char* name;
        void (*apply)(OwnershipFixtureOptions&);
    };
    const Change changes[] = {
        {"new generation", [](OwnershipFixtureOptions& o) { o.generation.clear(); }},
        {"write permission", [](OwnershipFixtureOptions& o) { o.can_write = !o.can_write; }},
        {"actor e-mail", [](OwnershipFixtureOptions& o) { o.actor_email = "other@example.test"; }},
        {"signed out", [](OwnershipFixtureOptions& o) { o.flaws = {OwnershipFlaw::no_token}; }},
        {"receipt now an error", [](OwnershipFixtureOptions& o) { o.flaws = {OwnershipFlaw::receipt_directory}; }},
    };
    // Each change starts from the pinned options, so it differs from the baseline in exactly one
    // way.
    for (const auto& change : changes) {
        OwnershipFixtureOptions changed = same;
        change.apply(changed);
        tree.remake(changed);
        EXPECT_FALSE(ownership_context_unchanged(base, context)) << change.name;
        // Back to the started state for the next change.
        std::error_code ignored;
        // The receipt_directory flaw leaves a folder where the receipt file goes. remake replaces
        // files but keeps folders, so the folder is removed first or the restore could not write
        // the receipt.
        if (fs::is_directory(tree.fixture().receipt_path)) fs::remove_all(tree.fixture().receipt_path, ignored);
        tree.remake(same);
        // ASSERT ends the loop if the restore fails, since later changes would be judged against a
        // wrong baseline.
        ASSERT_TRUE(ownership_context_unchanged(base, context)) << "restored after " << change.name;
    }
}

// The root itself must not be a link. Each component below it must be an existing real folder, not
// a file or a link, and ".." is refused.
TEST(CheckOwnedNamespace, ReturnsTheJoinedPathOrRefuses) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(dir / "outside");
    testing::write_file(root / "file", "x");
    fs::create_symlink(dir / "outside", root / "link");
    fs::create_symlink(root, dir / "root-link");

    // The result is the path as joined, not the canonical one.
    const fs::path spelled = dir.path().string() + "/./root";
    auto joined = check_owned_namespace(spelled, {"a", "b"});
    ASSERT_TRUE(joined.ok()) << joined.error().to_string();
    // The "/./" survives in the result, which shows the joined path is returned without
    // canonicalising it.
    EXPECT_EQ(joined->string(), spelled.string() + "/a/b");

    // With no components, only the root itself is checked.
    EXPECT_TRUE(check_owned_namespace(root, {}).ok());

    struct Case {
        fs::path root;
        std::vector<std::string> components;
        std::string error;
    };
    // A missing folder gives the OS not-found text. A file, a link, or a root that is a link gives
    // the redirect error. ".." gives the escape error.
    const Case cases[] = {
        {root, {"a", "missing"}, k_not_found},
        {dir / "missing-root", {}, k_not_found},
        {root, {"file"}, k_redirect},
        {root, {"link"}, k_redirect},
        {dir / "root-link", {"a"}, k_redirect},
        {root, {"a", ".."}, "owned directory escaped its namespace"},
    };
    for (const auto& c : cases) {
        auto result = check_owned_namespace(c.root, c.components);
        ASSERT_FALSE(result.ok()) << c.root << " " << c.components.size();
        EXPECT_EQ(result.error().to_string(), c.error) << c.root;
    }

    // Links above the root are the caller's business: only the root and
    // what lies below it are checked.
    auto through_link = check_owned_namespace(dir / "root-link" / "a", {"b"});
    EXPECT_TRUE(through_link.ok());
}

// Components are compared: repeated or trailing separators and "." parts are ignored. ".." is not
// resolved, case matters, a backslash is not a separator, and absolute never equals relative.
TEST(PathsEqual, ComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},
        {"/a//b", "/a/b", true},
        {"/a/./b/", "/a/b", true},
        {"//a", "/a", true},
        {"./a", "a", true},
        {"", ".", true},
        {"/a/b/..", "/a", false},
        {"/a/B", "/a/b", false},
        {"a/b", "/a/b", false},
        {"/a\\b", "/a/b", false},
        {"/a/b c", "/a/b", false},
    };
    for (const auto& c : cases) {
        // Each pair is checked in both orders, so the comparison must be symmetric.
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

// The array holds issuer, kind and id, in that order, with no spaces.
TEST(OwnerIdentityJson, CompactArrayWithJsonEscapes) {
    EXPECT_EQ(owner_identity_json("https://id.example.test", "user", "user-7f3a"),
              R"(["https://id.example.test","user","user-7f3a"])");
    EXPECT_EQ(owner_identity_json("q\"b\\s/", "\b\t\n\f\r", std::string("\x01\x1f\x7f\xC3\xA9", 5)),
              "[\"q\\\"b\\\\s/\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\x7f\xC3\xA9\"]");
    // The order matters: it decides the owner key.
    EXPECT_NE(util::sha256_hex(owner_identity_json("https://a", "user", "x")),
              util::sha256_hex(owner_identity_json("user", "https://a", "x")));
}

// The program prints key=value lines. Tokens are left out unless asked for, and the tree it lays
// out must resolve to a context.
TEST(OwnershipFixtureTool, MakesATreeTheResolverAccepts) {
    TempDir dir;
    const fs::path root = dir / "state";
    const auto run = testing::run_program({testing::program_path("ownership-fixture"), root.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> printed;
    std::istringstream lines(run.out);
    // Every line must contain '='. The split is at the first one, so a value may itself contain
    // '='.
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        printed[line.substr(0, equals)] = line.substr(equals + 1);
    }
    EXPECT_EQ(printed.count("token"), 0u) << "the token is printed only on request";
    EXPECT_EQ(printed.count("control-token"), 0u);
    EXPECT_EQ(printed["state-root"], root.string());

    // Signs the resolver in through the printed config path, the same way OwnershipTree does.
    const ScopedEnv signed_in("VARNHOLT_USER_CONFIG_PATH", printed["user-config"]);
    auto resolved = resolve_ownership_context(state_layout_for_root(root));
    ASSERT_EQ(outcome(resolved), "context");
    EXPECT_EQ((*resolved)->generation, printed["generation"]);
    EXPECT_EQ((*resolved)->owner_key, printed["owner-key"]);
    EXPECT_EQ((*resolved)->dataset_id, printed["dataset-id"]);
    EXPECT_EQ((*resolved)->layout.root.string(), printed["state-dir"]);
}

TEST(OwnershipFixtureTool, PrintsTokensOnRequestAndBreaksOnRequest) {
    TempDir dir;
    const fs::path root = dir / "state";
    const auto run = testing::run_program({testing::program_path("ownership-fixture"), root.string(), "--token",
                                           "tok-123", "--print-token", "--print-control-token", "--break",
                                           "null-actor", "--user-config", (dir / "cfg.json").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The leading newline makes sure "token=" starts its own line, so it cannot match the end of
    // "control-token=".
    EXPECT_NE(run.out.find("\ntoken=tok-123\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\ncontrol-token="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("user-config=" + (dir / "cfg.json").string() + "\n"), std::string::npos) << run.out;

    const ScopedEnv signed_in("VARNHOLT_USER_CONFIG_PATH", (dir / "cfg.json").string());
    // --break null-actor gives the same error as that flaw in the table above.
    EXPECT_EQ(outcome(resolve_ownership_context(state_layout_for_root(root))),
              "error: a ready context requires an actor and owner");

    const auto bad =
        testing::run_program({testing::program_path("ownership-fixture"), root.string(), "--break", "nope"});
    // An unknown flaw name exits with status 2 and names the flaw on standard error.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("unknown flaw nope"), std::string::npos) << bad.err;
}

// ---- bounded record files ------------------------------------------------------

class OwnershipFile : public ::testing::Test {
protected:
    TempDir m_dir;
    // Declared after m_dir, so the folder exists before this path is built from it.
    std::filesystem::path m_path = m_dir / "current.json";

    std::string pointer_outcome() {
        const auto pointer = read_owner_pointer(m_path);
        // On success the pointer is printed as compact JSON, so a document compares as text.
        return pointer.ok() ? json::to_compact(*pointer) : "error: " + pointer.error().to_string();
    }
};

// A pointer carrying only the fields the reader requires.
constexpr const char* k_pointer = R"({"version":1,"ownerKey":"k","datasetId":"d"})";

// Trailing newlines pad the document to exactly the limit and it still parses. One byte more is
// refused, so the limit is inclusive and is applied before parsing.
TEST_F(OwnershipFile, PointerReadsUpTo32768Bytes) {
    std::string document = k_pointer;
    document.resize(records::k_ownership_record_limit, '\n');
    testing::write_file(m_path, document);
    EXPECT_EQ(pointer_outcome(), k_pointer);
    document += ' ';
    testing::write_file(m_path, document);
    EXPECT_EQ(pointer_outcome(), "error: invalid ownership record");
}

// Only a missing file gives a read error with its path. A directory, a link (even one to a valid
// pointer) and a FIFO are each refused with the same record error.
TEST_F(OwnershipFile, PointerRefusesAnythingButARegularFile) {
    EXPECT_EQ(pointer_outcome(), "error: read " + m_path.string() + ": No such file or directory (os error 2)");

    std::filesystem::create_directory(m_path);
    EXPECT_EQ(pointer_outcome(), "error: invalid ownership record") << "directory";
    std::filesystem::remove(m_path);

    const auto target = m_dir / "elsewhere.json";
    testing::write_file(target, k_pointer);
    std::filesystem::create_symlink(target, m_path);
    EXPECT_EQ(pointer_outcome(), "error: invalid ownership record") << "symbolic link";
    std::filesystem::remove(m_path);

    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    // The call returns without a writer on the FIFO, which shows the type is refused without
    // waiting on the pipe.
    EXPECT_EQ(pointer_outcome(), "error: invalid ownership record") << "FIFO";
}

TEST_F(OwnershipFile, PointerReadingErrorComesBackUnchanged) {
    testing::write_file(m_path, R"({"version":1,"ownerKey":"k"})");
    EXPECT_EQ(pointer_outcome(), "error: missing field `datasetId` at line 1 column 28");
}

// For the control file the limit is passed in by the caller. It is inclusive as well, and a
// missing file gives the same read error with the path.
TEST_F(OwnershipFile, ControlHonoursItsLimit) {
    const auto path = m_dir / "ownership-control.json";
    std::string document = R"({"version":3,"brokerId":"b","token":"t"})";
    document.resize(records::k_ownership_control_limit, ' ');
    testing::write_file(path, document);
    const auto control = read_ownership_control(path, records::k_ownership_control_limit);
    ASSERT_TRUE(control.ok()) << control.error().to_string();
    EXPECT_EQ(control->broker_id, "b");
    EXPECT_EQ(control->token, "t");

    document += ' ';
    testing::write_file(path, document);
    EXPECT_EQ(read_ownership_control(path, records::k_ownership_control_limit).error().to_string(), "invalid ownership record");

    EXPECT_EQ(read_ownership_control(m_dir / "missing.json", records::k_ownership_control_limit).error().to_string(),
              "read " + (m_dir / "missing.json").string() + ": No such file or directory (os error 2)");
}

TEST_F(OwnershipFile, ControlThatGrowsWhileReadIsRefused) {
    // The kernel reports size 0 for this file but gives more bytes.
    const std::filesystem::path growing = "/proc/self/status";
    if (!std::filesystem::exists(growing)) GTEST_SKIP() << "no " << growing;
    // This file reports size 0 but delivers more than 16 bytes. The refusal shows the bytes
    // actually read are counted against the limit, not only the reported size.
    EXPECT_EQ(read_ownership_control(growing, 16).error().to_string(), "ownership record exceeds its limit");
}

// Every malformed document contains the 64-character token. The errors give only the kind of fault
// and its line and column. Where a value is echoed, as in "integer `7`", it is the broker id,
// never the token.
TEST_F(OwnershipFile, ControlErrorsNeverShowTheToken) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const auto path = m_dir / "ownership-control.json";
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {R"({"token":")" + token + R"("})", "missing field `brokerId` at line 1 column 76"},
        {R"({"brokerId":"b","token":")" + token + R"(","brokerId":"c"})", "duplicate field `brokerId` at line 1 column 101"},
        {R"({"brokerId":7,"token":")" + token + R"("})", "invalid type: integer `7`, expected a string at line 1 column 13"},
        {R"({"brokerId":"b","token":")" + token + R"(")", "EOF while parsing an object at line 1 column 90"},
        {R"(["b",")" + token + R"(",null])", "trailing characters at line 1 column 73"},
        {R"({"brokerId":"b","token":")" + token + "\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 90"},
    };
    for (const auto& c : cases) {
        testing::write_file(path, c.input);
        const auto control = read_ownership_control(path, records::k_ownership_control_limit);
        ASSERT_FALSE(control.ok()) << c.input;
        const std::string text = control.error().to_string();
        EXPECT_EQ(text, c.expected) << c.input;
        // Checked separately, so no future wording of an error can carry the token text.
        EXPECT_EQ(text.find(token), std::string::npos) << c.input;
    }
}

}  // namespace
}  // namespace zorla::state
