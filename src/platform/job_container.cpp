#include "platform/job_container.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"
#include "util/text.hpp"
#include "util/wait_until.hpp"

namespace zorla::platform {

namespace fs = std::filesystem;

namespace {

constexpr auto k_drain_limit = std::chrono::seconds(5);
/// Far more than the kernel's membership, mount and cgroup files hold.
constexpr std::size_t k_system_file_limit = 4 * 1024 * 1024;
constexpr auto k_drain_poll = std::chrono::milliseconds(20);
/// How long removing the folder waits for it to stop being busy.
constexpr auto k_busy_folder_wait = std::chrono::milliseconds(500);

/// The lines of a small system file, or nothing when it cannot be read.
/// Plain reads rather than streams: the supervisor reads these while it
/// starts, where stream and locale set-up would cost more than the reading.
std::vector<std::string_view> lines_of(std::string_view text) { return util::split(text, '\n'); }

/// The fields of `line` separated by single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        if (end != 0) fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end + 1);
    }
    return fields;
}

}  // namespace

std::optional<fs::path> current_cgroup_folder() {
    const auto membership = read_text_file("/proc/self/cgroup", k_system_file_limit);
    if (!membership) return std::nullopt;
    std::optional<std::string_view> own;
    for (const std::string_view line : lines_of(*membership)) {
        if (line.starts_with("0::")) own = line.substr(3);
    }
    if (!own || own->empty() || own->front() != '/') return std::nullopt;

    // mountinfo: id parent dev root mountpoint options… - fstype source …
    const auto mounts = read_text_file("/proc/self/mountinfo", k_system_file_limit);
    if (!mounts) return std::nullopt;
    for (const std::string_view line : lines_of(*mounts)) {
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) continue;
        const auto tail = fields_of(line.substr(separator + 3));
        if (tail.empty() || tail[0] != "cgroup2") continue;
        const auto head = fields_of(line.substr(0, separator));
        if (head.size() < 5) continue;
        const std::string_view root = head[3];
        const std::string_view point = head[4];
        if (point.find('\\') != std::string_view::npos || root.find('\\') != std::string_view::npos) continue;
        std::string_view relative = *own;
        if (root != "/") {
            if (!relative.starts_with(root)) continue;
            relative.remove_prefix(root.size());
        }
        fs::path folder = fs::path(point) / fs::path(relative).relative_path();
        std::error_code error;
        if (fs::is_directory(folder, error)) return folder;
    }
    return std::nullopt;
}

bool is_cgroup2_folder(const fs::path& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

namespace {

std::vector<pid_t> cgroup_members(const fs::path& cgroup) {
    std::vector<pid_t> members;
    const auto procs = read_text_file(cgroup / "cgroup.procs", k_system_file_limit);
    if (!procs) return members;
    for (const std::string_view line : lines_of(*procs)) {
        long long pid = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (error == std::errc() && end == line.data() + line.size() && pid > 0 && pid <= INT32_MAX) {
            members.push_back(static_cast<pid_t>(pid));
        }
    }
    return members;
}

/// Writes one value to a control file of a cgroup; the kernel takes or
/// refuses it whole.
Result<void> write_control(const fs::path& file, std::string_view text) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || !write_all(fd.get(), text)) return Error::os(errno);
    return {};
}

/// Whether the cgroup reports itself empty; nothing when it cannot say.
std::optional<bool> cgroup_populated(const fs::path& cgroup) {
    const auto events = read_text_file(cgroup / "cgroup.events", k_system_file_limit);
    if (!events) return std::nullopt;
    for (const std::string_view line : lines_of(*events)) {
        if (line == "populated 0") return false;
        if (line == "populated 1") return true;
    }
    return std::nullopt;
}

}  // namespace

JobContainer::JobContainer(JobContainer&& other) noexcept
    : m_cgroup(std::move(other.m_cgroup)), m_group(other.m_group.load()) {
    other.m_cgroup.clear();
    other.m_group = 0;
}

JobContainer& JobContainer::operator=(JobContainer&& other) noexcept {
    if (this != &other) {
        m_cgroup = std::move(other.m_cgroup);
        m_group = other.m_group.load();
        other.m_cgroup.clear();
        other.m_group = 0;
    }
    return *this;
}

Result<JobContainer> JobContainer::create(std::string_view name, Kind kind) {
    JobContainer job;
    if (kind == Kind::process_group) return job;
    const std::optional<fs::path> parent = current_cgroup_folder();
    if (!parent) return job;
    // Moving a process between cgroups needs write access to cgroup.procs
    // of their common ancestor, which is our own cgroup here.
    if (::access((*parent / "cgroup.procs").c_str(), W_OK) != 0) return job;
    const fs::path folder = *parent / fs::path(std::string(name));
    if (::mkdir(folder.c_str(), 0755) != 0) {
        if (errno != EEXIST) return job;
        // Left by a supervisor that was killed: take it over only when it
        // is empty, which removing it proves.
        if (::rmdir(folder.c_str()) != 0 || ::mkdir(folder.c_str(), 0755) != 0) return Error::os(EEXIST);
    }
    if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir(folder.c_str());
        return job;
    }
    job.m_cgroup = folder;
    return job;
}

JobContainer JobContainer::recorded(fs::path cgroup, pid_t group) {
    JobContainer job;
    job.m_cgroup = std::move(cgroup);
    job.m_group = group > 1 ? group : 0;
    return job;
}

Result<void> JobContainer::admit(pid_t pid) {
    if (pid <= 1) return Error::message("Cannot identify the waiting worker");
    if (m_group.load() != 0) return Error::message("The job already has its worker");
    if (::getpgid(pid) != pid) return Error::message("The waiting worker does not lead its own process group");
    if (uses_cgroup()) {
        if (Result<void> moved = write_control(m_cgroup / "cgroup.procs", std::to_string(pid)); !moved) {
            return moved;
        }
    }
    m_group = pid;
    return {};
}

Result<void> JobContainer::kill_all() {
    // The cgroup first: the group's leader may be the caller itself (the
    // launcher's lifeline), and the cgroup also holds what left the group.
    if (uses_cgroup()) {
        // cgroup.kill (Linux 5.14) ends every member at once, forks in
        // flight included; older kernels get one signal per member.
        Result<void> killed = write_control(m_cgroup / "cgroup.kill", "1");
        if (!killed) {
            if (killed.error().os_code() != ENOENT) return killed;
            for (const pid_t member : cgroup_members(m_cgroup)) {
                if (member > 1) ::kill(member, SIGKILL);
            }
        }
    }
    const pid_t group = m_group.load();
    if (group > 1 && ::kill(-group, SIGKILL) != 0 && errno != ESRCH) return Error::os(errno);
    return {};
}

bool JobContainer::has_live_members() const {
    const pid_t group = m_group.load();
    if (group > 1 && process_group_has_live_members(static_cast<std::uint32_t>(group))) return true;
    if (!uses_cgroup()) return false;
    if (cgroup_populated(m_cgroup) == false) return false;
    for (const pid_t member : cgroup_members(m_cgroup)) {
        if (process_is_running(static_cast<std::uint32_t>(member))) return true;
    }
    return false;
}

bool JobContainer::cgroup_exists() const {
    struct stat info {};
    return uses_cgroup() && ::lstat(m_cgroup.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void JobContainer::remove() {
    if (!uses_cgroup()) return;
    // A member that has just died may keep the folder busy for a moment.
    util::wait_until(k_busy_folder_wait, k_drain_poll,
                     [this] { return ::rmdir(m_cgroup.c_str()) == 0 || errno != EBUSY; });
}

void remove_stale_job_cgroups(const fs::path& parent, std::string_view prefix,
                              const std::function<bool(const std::string&)>& still_owned) {
    std::error_code error;
    fs::directory_iterator entries(parent, error);
    if (error) return;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !entry.is_directory(error)) continue;
        // A young folder may belong to a supervisor that is starting.
        const auto changed = fs::last_write_time(entry.path(), error);
        if (error || now - changed < std::chrono::minutes(1)) continue;
        if (still_owned(name)) continue;
        ::rmdir(entry.path().c_str());
    }
}

Result<void> ensure_job_drained(JobContainer& job) {
    if (Result<void> killed = job.kill_all(); !killed) return killed;
    const auto deadline = std::chrono::steady_clock::now() + k_drain_limit;
    for (;;) {
        if (!job.has_live_members()) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            return Error::message("The owned Windows job has not drained");
        }
        std::this_thread::sleep_for(k_drain_poll);
        // A member that was forking while the first signal went out may
        // have left a child behind; signalling again is harmless.
        if (Result<void> killed = job.kill_all(); !killed) return killed;
    }
}

}  // namespace zorla::platform
