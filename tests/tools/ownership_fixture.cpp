// ownership-fixture <state-root> [options]: lays out a signed-in ownership
// tree in <state-root> (see support/ownership_fixture.hpp) and prints what
// it made, one "name=value" line each: state-root, user-config, generation,
// owner-key, dataset-id, broker-id, state-dir, app-dir, member-homes-dir.
// The sign-in token and the broker's control token are credentials and are
// printed only when asked for (--print-token, --print-control-token).
// Point VARNHOLT_USER_CONFIG_PATH at the printed user-config to sign in.
// Exits 0 when done, 1 when the tree could not be made, 2 on a usage
// error. A test tool, not installed.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/ownership_fixture.hpp"

namespace {

// Help goes to standard error. The flaw names come from all_ownership_flaws, the same set that
// ownership_flaw_from_name accepts for --break.
void usage() {
    std::cerr << "usage: ownership-fixture <state-root> [options]\n"
                 "  --user-config <path>     where the agent CLI's configuration goes\n"
                 "                           (default <state-root>/agent-cli/config.json)\n"
                 "  --token <text>           the sign-in token (default a random one)\n"
                 "  --issuer <url>           the owner's and actor's issuer\n"
                 "  --kind <kind>            the owner's kind (user, team)\n"
                 "  --owner-id <id>          the owner's id\n"
                 "  --actor-id <id>          the actor's id (default the owner's)\n"
                 "  --actor-email <email>    the actor's e-mail\n"
                 "  --generation <uuid>      the context generation (default random)\n"
                 "  --dataset-id <uuid>      the dataset (default random)\n"
                 "  --read-only              canWrite false\n"
                 "  --expires-in <seconds>   expiry from now (default 3600)\n"
                 "  --break <flaw>           damage the tree; repeatable\n"
                 "  --print-token            also print token=<sign-in token>\n"
                 "  --print-control-token    also print control-token=<broker token>\n"
                 "flaws:";
    for (const auto flaw : zorla::testing::all_ownership_flaws()) {
        std::cerr << ' ' << zorla::testing::ownership_flaw_name(flaw);
    }
    std::cerr << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorla::testing;
    // The state root must come first: anything starting with "--" in that place counts as a
    // missing root, so options cannot precede it.
    if (argc < 2 || std::string_view(argv[1]).starts_with("--")) {
        usage();
        return 2;
    }
    // Absolute, as the daemon's own state root always is, so the paths
    // written into the receipt match what the resolver joins.
    std::error_code ignored;
    const std::filesystem::path root = std::filesystem::absolute(argv[1], ignored);
    OwnershipFixtureOptions options;
    bool print_token = false;
    bool print_control_token = false;
    // Flags without a value are handled first; every other option takes the next argument as its
    // value.
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--read-only") {
            options.can_write = false;
            continue;
        }
        if (option == "--print-token") {
            print_token = true;
            continue;
        }
        if (option == "--print-control-token") {
            print_control_token = true;
            continue;
        }
        // This check comes before argv[++i], so reading the value never goes past the last
        // argument.
        if (i + 1 >= argc) {
            std::cerr << "ownership-fixture: " << option << " needs a value\n";
            usage();
            return 2;
        }
        // The ++i consumes the value, so the loop continues after it. The value is not checked, so
        // in "--token --read-only" the text "--read-only" becomes the token.
        const std::string value = argv[++i];
        if (option == "--user-config") {
            options.user_config_path = value;
        } else if (option == "--token") {
            options.token = value;
        } else if (option == "--issuer") {
            options.issuer = value;
        } else if (option == "--kind") {
            options.owner_kind = value;
        } else if (option == "--owner-id") {
            options.owner_id = value;
        } else if (option == "--actor-id") {
            options.actor_id = value;
        } else if (option == "--actor-email") {
            options.actor_email = value;
        } else if (option == "--generation") {
            options.generation = value;
        } else if (option == "--dataset-id") {
            options.dataset_id = value;
        } else if (option == "--expires-in") {
            std::int64_t seconds = 0;
            // from_chars accepts a leading minus but no plus sign or spaces, so "-5" gives an
            // expiry five seconds in the past. An out-of-range number sets error, and the end
            // check rejects trailing text such as "60s".
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error != std::errc{} || end != value.data() + value.size()) {
                std::cerr << "ownership-fixture: --expires-in needs a whole number of seconds\n";
                // This usage error exits without printing the usage text.
                return 2;
            }
            options.expires_in_seconds = seconds;
        } else if (option == "--break") {
            // Each --break adds one flaw in the order given, and a repeated name is added twice.
            const auto flaw = ownership_flaw_from_name(value);
            if (!flaw) {
                std::cerr << "ownership-fixture: unknown flaw " << value << '\n';
                usage();
                return 2;
            }
            options.flaws.push_back(*flaw);
        } else {
            std::cerr << "ownership-fixture: unknown option " << option << '\n';
            usage();
            return 2;
        }
    }

    // A tree that cannot be made exits 1, which sets it apart from usage errors, which exit 2.
    auto made = make_ownership_fixture(root, options);
    if (!made.ok()) {
        std::cerr << "ownership-fixture: " << made.error().to_string() << '\n';
        return 1;
    }
    // These nine lines are always printed in this fixed order, so a caller can parse each
    // "name=value" line.
    std::cout << "state-root=" << made->state_root.string() << '\n'
              << "user-config=" << made->user_config_path.string() << '\n'
              << "generation=" << made->generation << '\n'
              << "owner-key=" << made->owner_key << '\n'
              << "dataset-id=" << made->dataset_id << '\n'
              << "broker-id=" << made->broker_id << '\n'
              << "state-dir=" << made->state_dir.string() << '\n'
              << "app-dir=" << made->app_dir.string() << '\n'
              << "member-homes-dir=" << made->member_homes_dir.string() << '\n';
    // The credentials come only when asked for, after the nine standard lines: token, then
    // control-token.
    if (print_token) std::cout << "token=" << made->token << '\n';
    if (print_control_token) std::cout << "control-token=" << made->control_token << '\n';
    return 0;
}
