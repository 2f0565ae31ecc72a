/*
 * Runs a loopback HTTP server on one background thread that takes connections in the order of its
 * list and stalls each one in the way its entry names. The constructor binds port 0 and starts
 * Run. Run waits for each accept in 20 ms polls, reads the whole request unless the entry is
 * kHoldOpen, counts it, and hands the socket to Serve. Waits go through Nap or the short poll, so
 * the destructor's stop_ flag is seen between naps before join. Run returns early when no client
 * comes within kConnectionLimit or accept fails, and the later entries are then never served.
 */
#include "support/stalling_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/http_reader.h"
#include "net/http_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest single sleep or accept poll, and so the longest time stop_ can go unnoticed in those
// waits.
constexpr std::chrono::milliseconds kNap{20};

bool SendText(sock::Socket s, const std::string& text) {
    // SendAll's result is compared with the full size, so a partial send counts as a failure.
    return sock::SendAll(s, text.data(), text.size()) == static_cast<int>(text.size());
}

// Whether the client has hung up (and sent nothing that is still unread).
bool PeerClosed(sock::Socket s) {
    char byte = 0;
    // MSG_PEEK leaves any byte unread and MSG_DONTWAIT returns at once. A result of 0 is an
    // orderly close. EAGAIN, EWOULDBLOCK and EINTR mean the connection is still open with nothing
    // to read. Any other error counts as closed, and a pending byte counts as open.
    const ssize_t n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// Members initialise in declaration order, so listener_ is bound before port_ asks for its port.
// thread_ is declared last and is only started in the body, once everything it uses exists.
StallingServer::StallingServer(std::vector<Behaviour> connections, std::chrono::milliseconds step,
                               std::chrono::milliseconds answerDelay)
    : connections_(std::move(connections)),
      step_(step),
      answerDelay_(answerDelay),
      listener_(sock::ListenOn("127.0.0.1", 0, sock::kListenBacklog)),
      port_(sock::GetLocalPort(listener_.Get())) {
    thread_ = std::thread([this] { Run(); });
}

StallingServer::~StallingServer() {
    stop_ = true;
    // join waits for Run to return; stop_ is atomic, so the server thread sees the store.
    thread_.join();
}

bool StallingServer::Nap(std::chrono::milliseconds pause) const {
    const auto until = Clock::now() + pause;
    while (!stop_) {
        // Each nap is the smaller of the time left and 20 ms. Example: a 300 ms pause is 15 naps,
        // each followed by a stop_ check. The result is true when the time runs out and false once
        // stop_ is seen, including when it was already set on entry.
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kNap));
    }
    return false;
}

void StallingServer::Run() {
    for (const Behaviour behaviour : connections_) {
        // Waits for the client in short polls so that the destructor is heard.
        const auto acceptUntil = Clock::now() + kConnectionLimit;
        int ready = 0;
        while (!stop_ && ready == 0 && Clock::now() < acceptUntil)
            ready = sock::WaitReadable(listener_.Get(), static_cast<int>(kNap.count()));
        // 0 means the deadline passed or the server is stopping, and a negative result is a poll
        // error. Either one ends the thread.
        if (ready <= 0)
            return;
        sock::SocketHandle connection(::accept(listener_.Get(), nullptr, nullptr));
        if (!connection.IsValid())
            return;
        // kHoldOpen reads nothing, so a TLS client's handshake bytes stay unanswered.
        if (behaviour != Behaviour::kHoldOpen) {
            CSocketHttpStream stream(connection.Get());
            std::string header;
            std::string body;
            long length = 0;
            // A header read returning 0 is a failure, and a body is read only for a positive
            // length. On failure the connection is dropped and the next entry is taken without
            // counting a request.
            if (ReadHttpHeader(stream, header, length, 5) == 0 ||
                (length > 0 && !ReadHttpBody(stream, body, length, 5))) {
                continue;
            }
            ++requestsRead_;
        }
        Serve(connection.Get(), behaviour);
    }
}

void StallingServer::Serve(sock::Socket connection, Behaviour behaviour) {
    const auto giveUp = Clock::now() + kConnectionLimit;
    switch (behaviour) {
        case Behaviour::kHoldOpen:
        case Behaviour::kSilent:
            // The empty loop body is intended: the condition waits until the client hangs up,
            // kConnectionLimit passes or the server stops.
            while (!PeerClosed(connection) && Clock::now() < giveUp && Nap(kNap)) {
            }
            return;
        case Behaviour::kTrickleHeader: {
            // Content-Length 5 matches "hello", so a client that waits long enough gets a complete
            // response.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            // One byte per step_. The answer is 43 bytes, so at the default 300 ms it takes about
            // 12.9 s, inside kConnectionLimit.
            for (size_t at = 0; at < answer.size() && Clock::now() < giveUp; ++at) {
                if (!SendText(connection, answer.substr(at, 1)) || !Nap(step_))
                    return;
            }
            return;
        }
        case Behaviour::kTrickleChunks:
            if (!SendText(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
                return;
            // The chunked body never ends: a one-byte chunk goes out every step until giveUp, and
            // no closing zero chunk is ever sent.
            while (Clock::now() < giveUp) {
                if (!SendText(connection, "1\r\nx\r\n") || !Nap(step_))
                    return;
            }
            return;
        case Behaviour::kDigestChallenge:
            // The challenge goes out only if answerDelay_ passes without a stop, and at once with
            // the default delay of 0.
            if (Nap(answerDelay_)) {
                SendText(connection,
                         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest algorithm=MD5, "
                         "realm=\"r\", qop=\"auth\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n");
            }
            return;
    }
}

uint16_t ClosedLoopbackPort() {
    // Port 0 lets the system choose a port; the handle gives it up on return, so nothing listens
    // there.
    sock::SocketHandle s(sock::ListenOn("127.0.0.1", 0, 1));
    return sock::GetLocalPort(s.Get());
}
