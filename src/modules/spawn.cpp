// Two ways to start a program. posix_spawn where the C library can also
// close every descriptor above standard error in the child (glibc 2.34 and
// later): no copy of a large process is made. Elsewhere a fork and an exec:
// Bionic has posix_spawn only from API level 28 and no way to close the
// descriptors through it, and older C libraries lack the latter too. The
// build option ORVI_FORK_SPAWN takes the second way everywhere, so that it is
// tested on this machine as well.
#include "spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../output.h"

#if !defined(ORVI_FORK_SPAWN) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define SPAWN_WITH_POSIX_SPAWN 1
#include <spawn.h>
#endif

extern char** environ;

namespace {

#ifdef SPAWN_WITH_POSIX_SPAWN

pid_t spawn_posix(const char* const argv[], int stdout_fd, bool detach) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (stdout_fd >= 0) {
        ready = ready && posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1) == 0;
    } else {
        ready = ready && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
    }
    ready = ready && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    if (detach) ready = ready && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
    pid_t pid = -1;
    if (ready &&
        posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

#else

bool spawn_is_executable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The path of an executable file named `name` on the search path (as
// execvp looks, with its default when PATH is unset), or "" when there is
// none. Looked up before the fork: the child may only make calls that
// allocate nothing.
std::string spawn_find_program(const char* name) {
    if (strchr(name, '/')) return spawn_is_executable(name) ? name : "";
    const char* path = getenv("PATH");
    std::string_view rest = path ? path : "/bin:/usr/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view directory = rest.substr(0, colon);
        std::string candidate = directory.empty() ? name : std::string(directory) + "/" + name;
        if (spawn_is_executable(candidate)) return candidate;
        if (colon == std::string_view::npos) return "";
        rest.remove_prefix(colon + 1);
    }
}

// Every open descriptor above standard error, listed before the fork for
// the same reason.
std::vector<int> spawn_open_descriptors() {
    std::vector<int> found;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory) return found;
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        int fd = atoi(entry->d_name);  // "." and ".." read as 0
        if (fd > 2 && fd != own) found.push_back(fd);
    }
    closedir(directory);
    return found;
}

// In the child: only system calls from here on.
[[noreturn]] void spawn_exec_child(const char* program, const char* const argv[], int stdout_fd, bool detach,
                                   const std::vector<int>& inherited) {
    // Both sources are moved above standard error first, so that no dup2
    // below can close one that is still to be used.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd <= 2) null_fd = fcntl(null_fd, F_DUPFD, 3);
    int out_fd = stdout_fd >= 0 ? fcntl(stdout_fd, F_DUPFD, 3) : null_fd;
    if (null_fd < 0 || out_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(null_fd, 2) < 0)
        _exit(127);
    for (int fd : inherited) close(fd);
    if (out_fd != null_fd) close(out_fd);
    close(null_fd);
    if (detach) setsid();
    execve(program, const_cast<char* const*>(argv), environ);
    _exit(127);
}

pid_t spawn_forked(const char* const argv[], int stdout_fd, bool detach) {
    std::string program = spawn_find_program(argv[0]);
    if (program.empty()) return -1;
    std::vector<int> inherited = spawn_open_descriptors();
    pid_t pid = fork();
    if (pid == 0) spawn_exec_child(program.c_str(), argv, stdout_fd, detach, inherited);
    return pid < 0 ? -1 : pid;
}

#endif

}  // namespace

pid_t spawn_program(const char* const argv[], int stdout_fd, bool detach) {
    // Nothing the script printed may wait in the buffer while a program runs,
    // nor be copied into a forked child.
    orvi_flush_stdout();
#ifdef SPAWN_WITH_POSIX_SPAWN
    return spawn_posix(argv, stdout_fd, detach);
#else
    return spawn_forked(argv, stdout_fd, detach);
#endif
}
