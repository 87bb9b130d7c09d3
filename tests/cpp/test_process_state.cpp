// Process-wide state across fork(): a child's state is made afresh, the parent's left as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "error/process_state.hpp"

namespace {

struct PlainState {
    std::mutex mutex;
    int value = 0;
};

struct InheritingState {
    explicit InheritingState(InheritingState *forked_from) : parent(forked_from) {}
    InheritingState *parent;
    int value = 0;
};

/// Runs `body` in a forked child; its exit status (0 for success).
template <class F> int in_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(PerProcess, AForkedChildStartsAfreshWithTheParentsStateLeftAsItWas) {
    static zelqua::PerProcess<PlainState> plain;
    static zelqua::PerProcess<InheritingState> inheriting;
    PlainState &mine = plain.get();
    EXPECT_EQ(&plain.get(), &mine) << "one instance per process";
    mine.value = 7;
    mine.mutex.lock(); // held at the fork, as by another thread
    inheriting.get().value = 3;
    InheritingState *parent = &inheriting.get();
    EXPECT_EQ(parent->parent, nullptr);

    EXPECT_EQ(in_child([&] {
                  PlainState &child = plain.get();
                  if (&child == &mine || child.value != 0) return false;
                  if (!child.mutex.try_lock()) return false; // a fresh lock
                  InheritingState &next = inheriting.get();
                  return &next != parent && next.parent == parent && next.parent->value == 3 &&
                         &plain.get() == &child;
              }),
              0);
    mine.mutex.unlock();
    EXPECT_EQ(&plain.get(), &mine) << "the parent keeps its own";
    EXPECT_EQ(mine.value, 7);
}

} // namespace
