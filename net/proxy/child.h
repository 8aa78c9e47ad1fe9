// A helper program of the proxy library started as a child process, and the byte channel between the two. The child
// is a program of its own (started by exec, never a copy of this process), gets nothing of this process but its
// standard error and its end of the channel, and can be ended at any moment, so work that may run away is held to a
// limit by this process.
#pragma once

#include <cstddef>
#include <cstdint>

// The parent's end of a child's channel, with the child to end.
struct QuilletChild;

// How a child ended: by a signal (its number), else by exiting (its code).
struct QuilletChildEnd {
    int signal = 0;
    int code = 0;
};

// Starts the program (a path) with its channel on the descriptor given and no arguments; the parent's end, or null
// (a log line naming the program and the cause) when it cannot be started.
QuilletChild *quillet_child_start(const char *program, int channelDescriptor);
// Reads exactly size bytes from the child, waiting at most milliseconds in all (-1: without limit); false when the
// time ran out or the child closed its end first.
bool quillet_child_read(QuilletChild *child, void *buffer, size_t size, int32_t milliseconds);
// Writes all the bytes, waiting while the channel is full; false when the child closed its end.
bool quillet_child_write(QuilletChild *child, const void *buffer, size_t size);
// Whether the child has neither closed its end nor written anything unasked (a child that only answers is silent
// between questions); false for a null child.
bool quillet_child_is_idle(QuilletChild *child);
// The child's process id (0 for a null child).
int32_t quillet_child_get_pid(QuilletChild *child);
// How the parent lets a child go.
enum QuilletChildFinish {
    QuilletChildFinish_Close,       // closes the channel, at whose end the child ends on its own
    QuilletChildFinish_Kill,        // ends it at once, without waiting
    QuilletChildFinish_KillAndWait, // ends it at once if it still runs, and waits for its end to tell it
};
// The parent's last word: frees the end and clears the variable; how the child ended when that was waited for (an
// empty end otherwise, and for an empty variable). Whatever the way, the child is reaped as soon as it has gone,
// without the caller waiting.
QuilletChildEnd quillet_child_finish(QuilletChild **child, QuilletChildFinish how);
// The path of a program next to this process's own executable, allocated; null when that cannot be read.
char *quillet_child_path_beside_program(const char *name);
