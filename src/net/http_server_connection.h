#pragma once
// CHttpServer::Connection: one client connection of the HTTP server and the
// request it is sending. The server's own header (see http_server_internal.h
// for the map of the server's files); nothing outside them includes it.
//
// A connection is owned by one thread at a time, as a
// std::unique_ptr<Connection> that is moved from owner to owner: the worker
// that accepted it, then (parked) that worker's epoll set, then the I/O
// thread while it waits for bytes, then a worker again while its request is
// served. Only its owner touches it. http_server_connection.cpp holds what is
// done to one connection: read what has arrived, refuse it, close it.

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "net/http_request_reader.h"
#include "net/http_server.h"
#include "net/server_tls_session.h"
#include "net/sock.h"

// The clock of every deadline and time limit of the server.
using Clock = std::chrono::steady_clock;

// One client connection and the request it is sending. Owned by the I/O
// thread while it waits for bytes, by a worker while its request is served.
struct CHttpServer::Connection {
    Connection(sock::SocketHandle s, std::string a, uint16_t p,
               const CHttpRequestReader::Limits& limits)
        : socket(std::move(s)), address(std::move(a)), port(p), reader(limits) {}

    sock::SocketHandle socket;
    // The session of a TLS connection, which every byte passes through; null
    // for plain HTTP. Ends before the socket does.
    std::unique_ptr<CServerTlsSession> tls;
    std::string address;  // the peer as accepted
    uint16_t port = 0;
    CHttpRequestReader reader;
    std::string pending;             // bytes read beyond the request: the next one's
    Clock::time_point idleDeadline;  // closed unanswered when no byte came by then
    Clock::time_point firstByte;     // of the current request (of the handshake for the first)
    bool continueSent = false;
    bool registered = false;  // in the I/O thread's epoll set ...
    uint32_t watched = 0;     // ... for these events
    int requests = 0;         // requests served on this connection
    // The worker's epoll set the connection was last parked in, one-shot:
    // armed while parked there, disarmed once its bytes came (the entry stays,
    // so that the next park of a kept-alive connection only re-arms it); -1
    // when in none.
    int parkedIn = -1;

    // Whether the current request's time limits run: its first byte came, or
    // for the first request of a TLS connection, the handshake's.
    bool HasStarted() const {
        return reader.HasStarted() || (tls && requests == 0 && tls->HasReceived());
    }
    // The epoll events the connection waits for: bytes, or room for the rest
    // of a TLS handshake message (bytes are no use before it went out).
    uint32_t Interest() const { return tls && tls->WantsWrite() ? EPOLLOUT : EPOLLIN | EPOLLRDHUP; }
    // Closes a served connection, a TLS one after its close_notify.
    void Close();

    // Feeds the reader what has arrived, without waiting, until the request
    // is complete or failed or nothing more is there. False when the peer has
    // closed (or the socket or its TLS session failed) before that.
    bool ReadAvailable(std::span<char> buffer);
};
