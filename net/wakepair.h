// The web pool's wake pair: two connected non-blocking local sockets; a byte sent on one makes the other readable,
// which ends the poll thread's wait.
#pragma once

#include <cstdint>

// A connected pair into *first and *second (which must hold -1 or a socket of an earlier pair, closed then); false
// with both left unchanged when the system refuses.
bool WakePair_Create(int *first, int *second);
// Sends one wake byte; true when it was sent.
bool WakePair_Send(int socket);
// Reads up to max waiting bytes without blocking; the count read.
int32_t WakePair_Drain(int socket, int32_t max);
// Closes the socket when valid and sets it to -1.
void WakePair_Close(int *socket);
// Waits up to ms milliseconds for the socket to become readable (a negative socket: just the wait); true when it is.
bool WakePair_Wait(int socket, int32_t ms);
