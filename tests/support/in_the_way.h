// What a writer may find at its file's name: a FIFO (an open for writing waits on it for a reader),
// a symbolic link (to a file that is not the writer's) and a folder.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

enum class in_the_way { fifo, link, folder };

inline const char* in_the_way_name(in_the_way k)
{
    return k == in_the_way::fifo ? "FIFO" : k == in_the_way::link ? "symbolic link" : "folder";
}

// Puts k at path; a link points at `victim`.
inline bool put_in_the_way(in_the_way k, const std::string& path, const std::string& victim)
{
    switch (k) {
    case in_the_way::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case in_the_way::link: return ::symlink(victim.c_str(), path.c_str()) == 0;
    case in_the_way::folder: return ::mkdir(path.c_str(), 0700) == 0;
    }
    return false;
}

// Runs fn on another thread and returns its result in *out; false when it had not returned after
// 20 s (a guard against a hang, not a speed check): then a reader opens `fifo` and drains it, so
// that a write waiting in open() or on a full FIFO goes on, until fn returns.
template <class Fn, class T>
bool returns_without_waiting(Fn fn, const std::string& fifo, T* out)
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        *out = done.get();
        return true;
    }
    const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char drain[4096];
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (r >= 0) {
            const ssize_t got = ::read(r, drain, sizeof drain);
            (void)got;
        }
    }
    if (r >= 0)
        ::close(r);
    return false;
}
