#pragma once

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <string>
#include <string_view>

namespace loftsound::test {

// The threads of this process whose kernel name begins with `prefix` ("loftsound." counts every
// thread the engine names; helper threads of the C library or of a sanitizer are not counted).
inline int threadsNamed(std::string_view prefix) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
    }
    ::closedir(dir);
    return count;
}

// The kernel's name of the calling thread (at most 15 characters).
inline std::string currentThreadName() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

} // namespace loftsound::test
