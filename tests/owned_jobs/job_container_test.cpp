// The two kinds of job container with real processes: a process group, and
// a cgroup where this machine lets the test make one.

#include "platform/job_container.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/owned_jobs.hpp"
#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

using testing::eventually;

/// A worker as the launcher makes one: it leads its own process group
/// (unless told not to), is admitted, then leaves a sleeping grandchild
/// behind, in a session of its own when `escape` says so.
class Started {
public:
    Started(JobContainer& job, bool lead_group, bool escape) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            if (lead_group) ::setpgid(0, 0);
            char go = 0;
            (void)!::read(to_child[0], &go, 1);
            const pid_t inner = ::fork();
            if (inner == 0) {
                if (escape) ::setsid();
                for (;;) ::pause();
            }
            (void)!::write(from_child[1], &inner, sizeof inner);
            for (;;) ::pause();
        }
        if (lead_group) ::setpgid(pid, pid);
        admitted = job.admit(pid);
        (void)!::write(to_child[1], "g", 1);
        if (::read(from_child[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) {
            grandchild = 0;
        }
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    }
    ~Started() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (grandchild > 0) ::kill(grandchild, SIGKILL);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid = 0;
    pid_t grandchild = 0;
    Result<void> admitted = Error::message("not started");
};

std::string fresh_name() { return testing::pipe_of(testing::fresh_job_name()); }

TEST(JobContainer, ProcessGroupJobDrainsItsWholeGroup) {
    Result<JobContainer> job = JobContainer::create(fresh_name(), JobContainer::Kind::process_group);
    ASSERT_TRUE(job.ok());
    EXPECT_FALSE(job->uses_cgroup());
    EXPECT_FALSE(job->has_live_members());

    Started worker(*job, true, false);
    ASSERT_TRUE(worker.admitted.ok()) << worker.admitted.error().to_string();
    ASSERT_GT(worker.grandchild, 0);
    EXPECT_EQ(job->group(), worker.pid);
    EXPECT_TRUE(job->has_live_members());

    // One worker per job.
    const Result<void> again = job->admit(worker.pid);
    EXPECT_FALSE(again.ok());

    ASSERT_TRUE(ensure_job_drained(*job).ok());
    EXPECT_FALSE(job->has_live_members());
    EXPECT_FALSE(process_is_running(worker.grandchild));
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
}

TEST(JobContainer, RefusesAWorkerThatDoesNotLeadItsGroup) {
    Result<JobContainer> job = JobContainer::create(fresh_name(), JobContainer::Kind::process_group);
    ASSERT_TRUE(job.ok());
    Started worker(*job, false, false);
    ASSERT_FALSE(worker.admitted.ok());
    EXPECT_EQ(worker.admitted.error().to_string(), "The waiting worker does not lead its own process group");
    // Nothing was admitted: draining signals nobody, the test's own group
    // included, and is done at once.
    EXPECT_FALSE(job->has_live_members());
    ASSERT_TRUE(ensure_job_drained(*job).ok());
    EXPECT_TRUE(process_is_running(worker.pid));
}

TEST(JobContainer, StaleJobCgroupsAreRemovedOnlyWhenOldEmptyAndUnclaimed) {
    // Ordinary folders stand in for the cgroups: the sweep only lists,
    // dates and removes them, and removing a cgroup that holds processes
    // fails as removing a folder that holds files does.
    zorla::testing::TempDir dir;
    const auto two_minutes_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const char* name : {"VarnholtZorla-old", "VarnholtZorla-young", "VarnholtZorla-claimed",
                             "VarnholtZorla-busy", "Other-old"}) {
        std::filesystem::create_directory(dir / name);
    }
    zorla::testing::write_file(dir / "VarnholtZorla-busy" / "cgroup.procs", "42\n");
    zorla::testing::write_file(dir / "VarnholtZorla-file", "");
    for (const char* name : {"VarnholtZorla-old", "VarnholtZorla-claimed", "VarnholtZorla-busy", "Other-old",
                             "VarnholtZorla-file"}) {
        std::filesystem::last_write_time(dir / name, two_minutes_ago);
    }

    std::vector<std::string> asked;
    remove_stale_job_cgroups(dir.path(), "VarnholtZorla-", [&](const std::string& name) {
        asked.push_back(name);
        return name == "VarnholtZorla-claimed";
    });
    EXPECT_EQ(zorla::testing::file_names(dir.path()),
              (std::set<std::string>{"Other-old", "VarnholtZorla-busy", "VarnholtZorla-claimed",
                                     "VarnholtZorla-file", "VarnholtZorla-young"}));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"VarnholtZorla-busy", "VarnholtZorla-claimed", "VarnholtZorla-old"}));
}

TEST(JobContainer, CgroupJobAlsoHoldsProcessesThatLeftTheGroup) {
    const std::string name = fresh_name();
    Result<JobContainer> job = JobContainer::create(name);
    ASSERT_TRUE(job.ok());
    if (!job->uses_cgroup()) GTEST_SKIP() << "no writable cgroup v2 hierarchy for this user here";
    EXPECT_TRUE(std::filesystem::is_directory(job->cgroup()));
    EXPECT_EQ(job->cgroup().filename(), name);

    Started worker(*job, true, true);
    ASSERT_TRUE(worker.admitted.ok()) << worker.admitted.error().to_string();
    ASSERT_GT(worker.grandchild, 0);
    // The grandchild started a session of its own, out of the group, yet it
    // is in the job.
    EXPECT_TRUE(eventually([&] { return ::getpgid(worker.grandchild) == worker.grandchild; }));
    std::ifstream membership("/proc/" + std::to_string(worker.grandchild) + "/cgroup");
    std::string text((std::istreambuf_iterator<char>(membership)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(name), std::string::npos) << text;

    ASSERT_TRUE(ensure_job_drained(*job).ok());
    EXPECT_FALSE(process_is_running(worker.grandchild));
    EXPECT_FALSE(job->has_live_members());
    job->remove();
    EXPECT_FALSE(std::filesystem::exists(job->cgroup()));
}

}  // namespace
}  // namespace zorla::platform
