// The owner of a local IPv4 TCP endpoint: which process (and which user) holds the socket, read from the kernel's
// socket tables. Only sockets whose process this process may inspect can be traced to a process: those of the same
// user, or any when running as root; for another user's socket the answer is false, though its user id can still be
// had.
#pragma once

#include <cstdint>

// The process that owns the local endpoint (address in network byte order, as a socket address holds it; port in
// host order): the socket diagnostics table first, then /proc/net/tcp. True with a pid above 0; false (pid 0) when
// no socket has that endpoint or its process cannot be seen.
bool Platform_GetTcpOwnerProcessId(uint32_t address, uint16_t port, uint32_t *pid);
// The same through the socket diagnostics table alone; with verbose, every row looked at is logged at DEBUG.
bool Platform_GetTcpOwnerProcessIdV2(uint32_t address, uint16_t port, bool verbose, uint32_t *pid);
// The user id that owns the socket of the local endpoint, for callers that accept any process of that user; false
// (uid 0) when no socket has that endpoint.
bool Platform_GetTcpOwnerUserId(uint32_t address, uint16_t port, uint32_t *uid);
// The user id and socket inode of the far end of a connection to a local server: the socket whose own end is
// (peerAddress, peerPort) and whose far end is (serverAddress, serverPort), addresses in network byte order, ports
// in host order (an IPv6 socket connected to the mapped IPv4 address counts). One kernel query for that socket,
// whatever the number of sockets on the machine. False (both 0) when no socket held by a process has these ends
// with its handshake done. The answer is the far end of the server's connection only while that connection still
// holds these ends: a caller looks at it after the query, else a new connection may have taken them over.
bool Platform_GetTcpPeerOwner(uint32_t peerAddress, uint16_t peerPort, uint32_t serverAddress, uint16_t serverPort,
                              uint32_t *uid, uint64_t *inode);
// The first process that holds a descriptor on the socket inode, looked for among every process that can be seen;
// false (pid 0) when none.
bool Platform_FindSocketProcess(uint64_t inode, uint32_t *pid);
// Whether the process root, or a descendant of it at most `generations` below it, holds a descriptor on the socket
// inode; that process in pid (0 when none). Only the processes of that tree are looked at.
bool Platform_FindSocketInProcessTree(uint64_t inode, uint32_t root, uint8_t generations, uint32_t *pid);
