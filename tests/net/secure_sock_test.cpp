#include "net/secure_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

using testing::HasSubstr;

uint16_t PortOf(sock::Socket s) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(SecureSockTest, HandshakeWithASilentServerEndsAtTheTimeLimit) {
    LogCapture log;
    // The kernel accepts the TCP connection; nobody ever answers the ClientHello.
    sock::SocketHandle listener(sock::Listen(0));
    ASSERT_TRUE(listener.IsValid());
    CSecureSock connection;
    connection.SetUseTls(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.Connect("127.0.0.1", PortOf(listener.Get()), 500));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the handshake must not hang";
    EXPECT_FALSE(connection.IsSocketValid());
    EXPECT_FALSE(connection.HasTlsSession());
    EXPECT_THAT(log.Text(), HasSubstr("[CSecureSock::sslConnect]SSL_connect failed... (ret: -1, "
                                      "error_code: 2)"));
    EXPECT_THAT(log.Text(), HasSubstr("did not finish within 500 ms"));
}

TEST(SecureSockTest, HandshakeRefusedByAPlainServer) {
    LogCapture log;
    sock::SocketHandle listener(sock::Listen(0));
    CSecureSock connection;
    connection.SetUseTls(true);
    // The peer answers the ClientHello with plain text and closes.
    std::thread peer([&] {
        sock::SocketHandle accepted(accept(listener.Get(), nullptr, nullptr));
        const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
        sock::SendAll(accepted.Get(), text.data(), text.size());
    });
    EXPECT_FALSE(connection.Connect("127.0.0.1", PortOf(listener.Get()), 2000));
    peer.join();
    EXPECT_THAT(log.Text(), HasSubstr("SSL_connect failed... (ret: "));
    EXPECT_FALSE(connection.IsSocketValid());
}

TEST(SecureSockTest, PlainConnectionReadsAndPeeks) {
    sock::SocketHandle listener(sock::Listen(0));
    CSecureSock connection;
    EXPECT_FALSE(connection.Connect("127.0.0.1", 0, 100));
    ASSERT_TRUE(connection.Connect("127.0.0.1", PortOf(listener.Get()), 2000));
    sock::SocketHandle server(accept(listener.Get(), nullptr, nullptr));
    const std::string text = "0123456789";
    sock::SendAll(server.Get(), text.data(), text.size());

    char buffer[32];
    EXPECT_EQ(connection.Read(buffer, 4, MSG_PEEK, 1000), 4);
    EXPECT_EQ(connection.Read(buffer, 4, 0, 1000), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(connection.Write("ping", 4), 4);
    EXPECT_EQ(sock::Recv(server.Get(), buffer, sizeof(buffer), 0, 1000), 4);
    server.Reset();
    EXPECT_EQ(connection.Read(buffer, sizeof(buffer), 0, 1000), 6);
    EXPECT_EQ(connection.Read(buffer, sizeof(buffer), 0, 1000), -1);
    connection.Close();
    connection.CloseSocket();
    EXPECT_EQ(connection.Read(buffer, sizeof(buffer), 0, 10), -1);
}

TEST(SecureSockTest, SettingsAreProcessWide) {
    EXPECT_TRUE(CSecureSock::GetVerifyPeer());
    CSecureSock::SetVerifyPeer(false);
    CSecureSock::SetCaFile("/tmp/ca.pem");
    EXPECT_FALSE(CSecureSock::GetVerifyPeer());
    EXPECT_EQ(CSecureSock::GetCaFile(), "/tmp/ca.pem");
    CSecureSock::SetVerifyPeer(true);
    CSecureSock::SetCaFile("");
}

}  // namespace
