#pragma once

// Stand-ins for the programs the desktop's bootstrap, service actions and
// tray start: the start-up dialog helper (answers scripted per showing, each
// request and environment kept), and `xdg-open` (every call recorded).

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap::stand_ins {

namespace fs = std::filesystem;

inline void write_script(const fs::path& path, const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

/// The lines of a file, none when it is missing.
inline std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    if (!fs::exists(path)) return lines;
    const std::string text = testing::read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

/// A dialog helper whose n-th showing runs `before-<n>.sh` when present
/// and exits with the n-th answer (12 once they run out). Showing n keeps
/// its standard input as request-<n>.json and its environment as
/// env-<n>.txt.
class ScriptedDialog {
public:
    ScriptedDialog(const fs::path& folder, const std::vector<int>& answers) : m_folder(folder) {
        fs::create_directories(folder);
        std::string list;
        for (int answer : answers) list += std::to_string(answer) + "\n";
        testing::write_file(folder / "answers", list);
        write_script(program(), "d='" + folder.string() +
                                    "'\n"
                                    "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                    "echo $n > \"$d/count\"\n"
                                    "cat > \"$d/request-$n.json\"\n"
                                    "env > \"$d/env-$n.txt\"\n"
                                    "[ -x \"$d/before-$n.sh\" ] && \"$d/before-$n.sh\"\n"
                                    "a=$(sed -n \"${n}p\" \"$d/answers\")\n"
                                    "exit ${a:-12}\n");
    }

    fs::path program() const { return m_folder / "dialog"; }
    /// Runs `body` before the n-th showing answers.
    void before(int showing, const std::string& body) const {
        write_script(m_folder / ("before-" + std::to_string(showing) + ".sh"), body);
    }
    int showings() const {
        return fs::exists(m_folder / "count") ? std::stoi(testing::read_file(m_folder / "count")) : 0;
    }
    std::string request(int showing) const {
        return testing::read_file(m_folder / ("request-" + std::to_string(showing) + ".json"));
    }
    std::string environment(int showing) const {
        return testing::read_file(m_folder / ("env-" + std::to_string(showing) + ".txt"));
    }

private:
    fs::path m_folder;
};

/// An `xdg-open` first on the search path that appends its arguments (one
/// line per call) and whether it saw the grant token to `calls`.
class RecordingOpener {
public:
    explicit RecordingOpener(const fs::path& folder)
        : m_folder(folder), m_path("PATH", folder.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
        fs::create_directories(folder);
        write_script(folder / "xdg-open", "echo \"$*|${VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN:-no token}\" >> '" +
                                              (folder / "calls").string() + "'\n");
    }
    std::vector<std::string> calls() const { return lines_of(m_folder / "calls"); }

private:
    fs::path m_folder;
    testing::ScopedEnv m_path;
};

}  // namespace zorla::desktop::bootstrap::stand_ins
