// A child process that runs one function of this program on a copy of its memory, and the byte channel between
// parent and child. The child keeps nothing of the parent's but its memory, its standard descriptors and its end of
// the channel, and the parent can end it at any moment, so work that may run away is held to a limit by the parent.
#pragma once

#include <cstddef>
#include <cstdint>

// One end of a child's channel: the parent's (with the child to end) or the child's own.
struct QuilletChild;

// How a child ended: by a signal (its number), else by exiting (its code).
struct QuilletChildEnd {
    int signal = 0;
    int code = 0;
};

// Starts a child that runs work(argument, channel) and then ends; work may not return to anything of the parent's
// (no exit handlers run, no threads but the caller's exist there). The parent's end, or null (a log line) when no
// child can be made.
QuilletChild *quillet_child_start(void (*work)(void *argument, QuilletChild *channel), void *argument);
// Reads exactly size bytes from the other end, waiting at most milliseconds in all (-1: without limit); false when
// the time ran out or the other end closed first.
bool quillet_child_read(QuilletChild *channel, void *buffer, size_t size, int32_t milliseconds);
// Writes all the bytes, waiting while the channel is full; false when the other end closed.
bool quillet_child_write(QuilletChild *channel, const void *buffer, size_t size);
// The parent's last word: ends the child at once if it still runs, frees the end and clears the variable; how the
// child ended (an empty end for an empty variable). A killed child is waited for only when asked (one that closed
// its end is ending, and its own end is worth the wait); otherwise one that is slow to go is reaped later, and its
// end is SIGKILL.
QuilletChildEnd quillet_child_finish(QuilletChild **child, bool waitForEnd);
