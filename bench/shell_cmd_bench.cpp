// Cost of running "/bin/sh -c true" and waiting for it: shell_cmd against
// posix_spawn (same descriptor set-up), system(3), and a plain fork, exec
// and waitpid, with the caller holding --caller_gib GiB of touched memory.
#include "zolt.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

char sh_path[] = "/bin/sh";
char arg0[] = "sh";
char arg1[] = "-c";
char arg2[] = "true";
char *const sh_argv[] = {arg0, arg1, arg2, nullptr};

void BM_shell_cmd(benchmark::State &state)
{
    for (auto _ : state)
        shell_cmd("true");
    state.SetItemsProcessed(state.iterations());
}

// The same child set-up as shell_cmd's: 0 on /dev/null, duplicated to 1, 2.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    spawn_setup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    ~spawn_setup() { posix_spawn_file_actions_destroy(&actions); }
};

void BM_posix_spawn(benchmark::State &state)
{
    spawn_setup setup;
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, sh_path, &setup.actions, nullptr, sh_argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        while (waitpid(pid, nullptr, 0) == -1) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_system(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system("true"));
    state.SetItemsProcessed(state.iterations());
}

void BM_fork_exec(benchmark::State &state)
{
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGHUP, SIG_IGN);
            for (int fd = 0; fd < 3; ++fd)
                close(fd);
            if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
                _exit(127);
            execl("/bin/sh", "sh", "-c", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid == -1) {
            state.SkipWithError("fork failed");
            break;
        }
        while (waitpid(pid, nullptr, 0) == -1) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_shell_cmd);
BENCHMARK(BM_posix_spawn);
BENCHMARK(BM_system);
BENCHMARK(BM_fork_exec);

// Throughput with several threads calling at once.
BENCHMARK(BM_shell_cmd)->Name("threads/shell_cmd")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_posix_spawn)->Name("threads/posix_spawn")->ThreadRange(1, 8)->UseRealTime();

// Touches every page of `gib` GiB so the caller is that large in fact.
void grow_caller(long gib)
{
    if (gib <= 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(gib) << 30;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memset(p, 1, bytes);
}

} // namespace

int main(int argc, char **argv)
{
    long gib = 0;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const char flag[] = "--caller_gib=";
        if (std::strncmp(argv[i], flag, sizeof flag - 1) == 0)
            gib = std::strtol(argv[i] + sizeof flag - 1, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    grow_caller(gib);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::AddCustomContext("caller_gib", std::to_string(gib));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
