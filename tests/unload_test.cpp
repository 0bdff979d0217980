// SPDX-License-Identifier: MIT
// A plugin that carries the library is loaded, called from a thread and
// unloaded, and the thread exits only then, a thousand times over; so is
// the shared library itself, where there is one. Nothing of the library
// may outlive its code: nothing that runs at thread exit, no
// thread-specific key, no mapping, no descriptor.
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sstream>
#include <string>

namespace {

using plugin_fn = void (*)(char *);

// What is loaded, and the entry point that runs a command.
struct loadable {
    const char *name;
    const char *path;
    const char *entry;
};

void PrintTo(const loadable &l, std::ostream *os)
{
    *os << l.name;
}

struct cycle_state {
    plugin_fn run = nullptr;
    sem_t called;
    sem_t unloaded;
};

bool is_mapped(const loadable &l)
{
    return zt::read_file("/proc/self/maps").find(l.path) != std::string::npos;
}

// One load, a call from a new thread, an unload, then the thread's exit.
void cycle(const loadable &l)
{
    void *plugin = dlopen(l.path, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr)
        zt::isolated_fail(__FILE__, __LINE__, std::string("dlopen: ") + dlerror());
    cycle_state state;
    state.run = reinterpret_cast<plugin_fn>(dlsym(plugin, l.entry));
    ZT_CHECK(state.run != nullptr);
    ZT_CHECK(sem_init(&state.called, 0, 0) == 0 && sem_init(&state.unloaded, 0, 0) == 0);
    auto body = [](void *arg) -> void * {
        auto *s = static_cast<cycle_state *>(arg);
        static char command[] = "true";
        s->run(command);
        sem_post(&s->called);
        while (sem_wait(&s->unloaded) != 0) {
        }
        return nullptr; // thread exit, with the plugin gone
    };
    pthread_t thread;
    ZT_CHECK(pthread_create(&thread, nullptr, body, &state) == 0);
    while (sem_wait(&state.called) != 0) {
    }
    ZT_CHECK(dlclose(plugin) == 0);
    ZT_CHECK(!is_mapped(l)); // really unloaded, not kept resident
    sem_post(&state.unloaded);
    ZT_CHECK(pthread_join(thread, nullptr) == 0);
    sem_destroy(&state.called);
    sem_destroy(&state.unloaded);
}

// The lowest free thread-specific key: it grows if keys are used up.
pthread_key_t lowest_free_key()
{
    pthread_key_t key;
    ZT_CHECK(pthread_key_create(&key, nullptr) == 0);
    ZT_CHECK(pthread_key_delete(key) == 0);
    return key;
}

std::size_t mapping_count()
{
    std::istringstream in(zt::read_file("/proc/self/maps"));
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

class Unload : public ::testing::TestWithParam<loadable> {};

TEST_P(Unload, AThousandLoadCallUnloadCyclesWithThreadExitsLeaveNothing)
{
    const loadable l = GetParam();
    if (*l.path == '\0')
        GTEST_SKIP() << "no shared library in this build";
    ZT_ISOLATED(
        [&] {
            cycle(l); // the C library's own caches (thread stacks, loader) settle
            const pthread_key_t key = lowest_free_key();
            const std::size_t mappings = mapping_count();
            const auto descriptors = zt::open_descriptors();
            for (int i = 1; i < 1000; ++i)
                cycle(l);
            ZT_CHECK_EQ(lowest_free_key(), key);
            if (!zt::under_sanitizer) // their allocators map memory of their own
                ZT_CHECK_EQ(mapping_count(), mappings);
            ZT_CHECK_EQ(zt::open_descriptors(), descriptors);
            ZT_CHECK(zt::no_children_left());
        },
        150);
}

const loadable loadables[] = {
    {"plugin_with_the_librarys_objects", ZT_PLUGIN, "plugin_shell_cmd"},
    {"the_shared_library", ZT_SHARED_LIBRARY, "shell_cmd"},
};

INSTANTIATE_TEST_SUITE_P(Loadables, Unload, ::testing::ValuesIn(loadables),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
