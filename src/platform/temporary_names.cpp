/*
 * Builds the names of the temporaries written beside a target, and reads the writer's process id
 * back out of such names so that files left by dead processes can be swept. temporary_sibling
 * makes a counted name from a per-process counter, or a stamped name from the realtime clock.
 * temporary_writer tries the counted parse first and then the stamped one. remove_dead_temporaries
 * lists a folder and collects each regular file whose parsed writer is neither this process nor
 * still running. It removes them only after the listing ends.
 */
#include "platform/temporary_names.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/state_files.hpp"

namespace zorla::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_counted_marker = ".tmp.";
constexpr std::string_view k_stamped_end = ".tmp";

/// Each call gives a number no other call of this process gives.
std::uint64_t next_count() {
    // Relaxed ordering is enough because only the uniqueness of each value matters; no other
    // memory is ordered by this counter.
    static std::atomic<std::uint64_t> counter{0};
    // fetch_add returns the value before the add, so the first call gives 1, not 0.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Result<std::uint64_t> nanoseconds_since_1970() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return Error::os(errno);
    // A negative second count would wrap when cast to unsigned, so it is refused here.
    if (now.tv_sec < 0) return Error::message("system clock is set before 1970");
    // Seconds are scaled to nanoseconds and the fraction is added: tv_sec 2 and tv_nsec 5 give
    // 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

/// `text` as a whole decimal number: not empty, digits only.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12a", and from_chars refuses a leading sign or
    // space, so only a run of digits passes.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The writer of a temporary whose name holds "<pid>.<number>" as given.
std::optional<std::uint32_t> writer_of(std::string_view pid_text, std::string_view number_text) {
    const auto pid = whole_number(pid_text);
    // The number part only has to be digits; its value is dropped. Pid 0 and values above 32 bits
    // are refused.
    if (!pid || !whole_number(number_text) || *pid == 0 || *pid > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

/// "<target>.tmp.<pid>.<n>".
std::optional<std::uint32_t> counted_writer(std::string_view name) {
    // The last marker is taken, so a target name that itself holds ".tmp." still parses. A marker
    // at 0 leaves no target before it.
    const std::size_t marker = name.rfind(k_counted_marker);
    if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    const std::string_view numbers = name.substr(marker + k_counted_marker.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // For "a.json.tmp.123.4" the numbers are "123.4", giving pid "123" and n "4". "123.4.5" fails
    // because "4.5" is not a whole number.
    return writer_of(numbers.substr(0, dot), numbers.substr(dot + 1));
}

/// ".<name>.<pid>.<ns>.tmp".
std::optional<std::uint32_t> stamped_writer(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(k_stamped_end)) return std::nullopt;
    // For ".a.7.99.tmp" this leaves ".a.7.99". The last dot (4) splits off "99", and the dot
    // before it (2) splits off pid "7".
    name.remove_suffix(k_stamped_end.size());
    const std::size_t ns_dot = name.rfind('.');
    // A dot at 0 here, or for pid_dot below, means the name part between the leading dot and the
    // numbers is missing.
    if (ns_dot == std::string_view::npos || ns_dot == 0) return std::nullopt;
    const std::size_t pid_dot = name.rfind('.', ns_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return writer_of(name.substr(pid_dot + 1, ns_dot - pid_dot - 1), name.substr(ns_dot + 1));
}

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    // lstat does not follow a link, so a link to a regular file does not count as one.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<fs::path> temporary_sibling(const fs::path& target, TemporaryForm form) {
    const std::string pid = std::to_string(::getpid());
    if (form == TemporaryForm::counted) {
        fs::path temporary = target;
        // `+=` extends the last component of the path itself rather than adding a new component,
        // so the temporary stays in the target's folder.
        temporary += std::string(k_counted_marker) + pid + "." + std::to_string(next_count());
        return temporary;
    }
    Result<std::uint64_t> now = nanoseconds_since_1970();
    if (!now) return std::move(now).error();
    // The leading dot hides the stamped temporary from listings that skip dot files.
    return target.parent_path() /
           ("." + target.filename().string() + "." + pid + "." + std::to_string(*now) + std::string(k_stamped_end));
}

std::optional<std::uint32_t> temporary_writer(std::string_view name) {
    if (auto writer = counted_writer(name)) return writer;
    return stamped_writer(name);
}

void remove_dead_temporaries(const fs::path& folder, const SweepFailure& failed) {
    // This process's own temporaries may still be in the middle of a write, so they are never
    // swept.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::error_code error;
    std::vector<fs::path> dead;
    // Any listing error ends the loop, so a folder that cannot be opened or read further is left
    // as it is.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto writer = temporary_writer(it->path().filename().native());
        // The cheap name parse runs first; the process probe and the lstat run only for names that
        // carry a writer.
        if (!writer || *writer == self || process_is_running(*writer) || !is_plain_file(it->path())) continue;
        dead.push_back(it->path());
    }
    // Removal waits until the listing is done, so the directory is not changed under the iterator.
    for (const fs::path& file : dead) {
        // `failed` may be an empty function; it is tested before it is called.
        if (Result<void> removed = remove_file(file); !removed && failed) failed(file, removed.error());
    }
}

}  // namespace zorla::platform
