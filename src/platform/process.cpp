#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/bounded_file.hpp"

namespace zorla::platform {

namespace {

/// Far more than a stat line holds (52 numbers and a command name of at
/// most 16 bytes).
constexpr std::size_t k_stat_limit = 4096;

/// Ids that may be given to kill(2) as a single process: 0 would mean our
/// own group, 1 is init, and anything above INT_MAX turns negative and
/// would name a whole group.
bool signallable(std::uint32_t pid) { return pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX); }

std::optional<std::uint32_t> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool is_zombie(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const BoundedRead read = read_bounded_file("/proc/" + std::to_string(pid) + "/stat", k_stat_limit);
    if (!read.bytes) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields after it
    // start behind the last ')'.
    const std::string_view text = *read.bytes;
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::string_view fields[3];
    for (std::string_view& field : fields) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        field = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (fields[0].size() != 1) return std::nullopt;
    const auto parent = parse_id(fields[1]);
    const auto group = parse_id(fields[2]);
    if (!parent || !group) return std::nullopt;
    return ProcessStat{fields[0][0], *parent, *group};
}

std::vector<std::uint32_t> list_process_ids() {
    std::vector<std::uint32_t> ids;
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr) return ids;
    while (const dirent* entry = ::readdir(folder)) {
        if (const auto id = parse_id(entry->d_name); id && *id != 0) ids.push_back(*id);
    }
    ::closedir(folder);
    return ids;
}

bool process_is_running(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const auto stat = read_process_stat(pid);
    return stat && !is_zombie(stat->state);
}

bool process_group_has_live_members(std::uint32_t group) {
    if (group == 0) return false;
    for (const std::uint32_t pid : list_process_ids()) {
        const auto stat = read_process_stat(pid);
        if (stat && stat->group == group && !is_zombie(stat->state)) return true;
    }
    return false;
}

bool kill_process_tree(std::uint32_t pid) {
    if (!signallable(pid)) return false;
    // The descendants are collected before anything is signalled: once a
    // parent dies its children move to a reaper and the links are lost.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const std::uint32_t id : list_process_ids()) {
        if (const auto stat = read_process_stat(id)) children[stat->parent].push_back(id);
    }
    std::vector<std::uint32_t> tree;
    std::deque<std::uint32_t> pending{pid};
    while (!pending.empty() && tree.size() < 1'000'000) {
        const std::uint32_t current = pending.front();
        pending.pop_front();
        tree.push_back(current);
        const auto found = children.find(current);
        if (found == children.end()) continue;
        for (const std::uint32_t child : found->second) pending.push_back(child);
    }

    bool signalled = false;
    if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) {
        signalled = ::kill(-static_cast<pid_t>(pid), SIGKILL) == 0;
    }
    for (const std::uint32_t id : tree) {
        if (!signallable(id)) continue;
        if (::kill(static_cast<pid_t>(id), SIGKILL) == 0) signalled = true;
    }
    return signalled;
}

}  // namespace zorla::platform
