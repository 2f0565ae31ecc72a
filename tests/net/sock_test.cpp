#include "net/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The port the kernel gave a listening socket.
uint16_t PortOf(sock::Socket s) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback listener on an ephemeral port and one accepted connection.
class SockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_.Reset(sock::Listen(0));
        ASSERT_TRUE(listener_.IsValid());
        port_ = PortOf(listener_.Get());
        client_.Reset(sock::Connect("127.0.0.1", port_, 2000));
        ASSERT_TRUE(client_.IsValid());
        server_.Reset(accept(listener_.Get(), nullptr, nullptr));
        ASSERT_TRUE(server_.IsValid());
    }

    sock::SocketHandle listener_;
    sock::SocketHandle client_;
    sock::SocketHandle server_;
    uint16_t port_ = 0;
};

TEST(SockResolveTest, Addresses) {
    EXPECT_EQ(sock::Resolve("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sock::Resolve("localhost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sock::Resolve("255.255.255.255"), sock::kResolveFailed);
    EXPECT_EQ(sock::Resolve(""), sock::kResolveFailed);
    EXPECT_EQ(sock::Resolve("1.2.3.4.5"), sock::kResolveFailed);
    EXPECT_EQ(sock::Resolve("no-such-host.invalid"), sock::kResolveFailed);
}

TEST(SockConnectTest, ReachesIpv6Addresses) {
    sock::SocketHandle listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.IsValid());
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        GTEST_SKIP() << "no IPv6 loopback address";
    ASSERT_EQ(listen(listener.Get(), 4), 0);
    socklen_t length = sizeof(local);
    getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    const uint16_t port = ntohs(local.sin6_port);
    for (const char* host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        sock::SocketHandle client(sock::Connect(host, port, 2000));
        ASSERT_TRUE(client.IsValid()) << host;
        sock::SocketHandle accepted(accept(listener.Get(), nullptr, nullptr));
        ASSERT_TRUE(accepted.IsValid()) << host;
        EXPECT_EQ(sock::SendAll(client.Get(), "v6", 2), 2) << host;
        char buffer[4] = {};
        EXPECT_EQ(sock::Recv(accepted.Get(), buffer, sizeof(buffer), 0, 2000), 2) << host;
    }
    in6_addr address{};
    EXPECT_FALSE(sock::Resolve6("[::1", address));
    EXPECT_FALSE(sock::Resolve6("", address));
}

TEST(SockConnectTest, RefusedWithoutTraffic) {
    bool pending = true;
    EXPECT_EQ(sock::Connect("127.0.0.1", 0, 100), sock::kInvalidSocket);
    EXPECT_EQ(sock::ConnectStart("127.0.0.1", 65535, pending), sock::kInvalidSocket);
    EXPECT_FALSE(pending);
    EXPECT_EQ(sock::Connect("255.255.255.255", 80, 100), sock::kInvalidSocket);

    // A port nobody listens on: the connect fails, not hangs.
    sock::SocketHandle closed(sock::Listen(0));
    const uint16_t port = PortOf(closed.Get());
    closed.Reset();
    EXPECT_EQ(sock::Connect("127.0.0.1", port, 2000), sock::kInvalidSocket);
}

TEST_F(SockTest, SendAndReceive) {
    const std::string message = "hello, server";
    EXPECT_EQ(sock::SendAll(client_.Get(), message.data(), message.size()),
              static_cast<int>(message.size()));
    char buffer[64];
    // A peek leaves the bytes for the next read.
    EXPECT_EQ(sock::Recv(server_.Get(), buffer, 5, MSG_PEEK, 1000), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    const int n = sock::Recv(server_.Get(), buffer, sizeof(buffer), 0, 1000);
    ASSERT_EQ(n, static_cast<int>(message.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), message);
}

TEST_F(SockTest, RecvTimesOutThenSeesTheClose) {
    char buffer[16];
    EXPECT_EQ(sock::Recv(server_.Get(), buffer, sizeof(buffer), 0, 50), 0);
    client_.Reset();
    EXPECT_EQ(sock::Recv(server_.Get(), buffer, sizeof(buffer), 0, 1000), -1);
}

TEST_F(SockTest, SendAllToAPeerThatStopsReadingGivesUp) {
    // The server never reads: SendAll returns what fit after its time bound
    // instead of blocking the sender for good (the socket is blocking here).
    ASSERT_TRUE(sock::SetNonBlock(client_.Get(), false));
    int small = 4096;
    setsockopt(client_.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::vector<char> data(64 << 20, 'x');
    const int sent = sock::SendAll(client_.Get(), data.data(), data.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
}

TEST_F(SockTest, SendAllToAClosedPeerFailsWithoutSignal) {
    server_.Reset();
    const std::vector<char> data(1 << 20, 'x');
    int result = 0;
    // The first send may still be accepted; a later one sees the reset.
    for (int i = 0; i < 20 && result >= 0; ++i) {
        result = sock::SendAll(client_.Get(), data.data(), data.size());
    }
    EXPECT_EQ(result, -1);
}

TEST(SockHandleTest, ClosesOnceAndMoves) {
    sock::SocketHandle a(socket(AF_INET, SOCK_STREAM, 0));
    const sock::Socket fd = a.Get();
    sock::SocketHandle b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(b.Get(), fd);
    b.Reset();
    EXPECT_FALSE(b.IsValid());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
}

}  // namespace
