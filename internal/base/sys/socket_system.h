// The system's socket headers: address types (sockaddr_in, sockaddr_in6,
// sockaddr_storage, socklen_t), inet_pton and inet_ntop, getaddrinfo and
// its error codes, connect, bind, listen, getpeername, the TCP options
// (TCP_NODELAY). Winsock on Windows;
// call StartSockets (socket.h) before the first use there.
#ifndef TEVU_INTERNAL_BASE_SYS_SOCKET_SYSTEM_H_
#define TEVU_INTERNAL_BASE_SYS_SOCKET_SYSTEM_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#endif  // TEVU_INTERNAL_BASE_SYS_SOCKET_SYSTEM_H_
