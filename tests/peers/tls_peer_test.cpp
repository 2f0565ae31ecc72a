// The TLS client against python3's ssl-wrapped http.server, with a test CA and
// a server certificate for "localhost" made by the openssl command.

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/http_target.h"
#include "net/my_http.h"
#include "net/secure_sock.h"
#include "peers/http_client_peer_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Builds a throwaway CA and a certificate for "localhost" signed by it with the openssl command,
// then serves them from the python echo server; the tests choose whether CSecureSock trusts that
// CA.
class TlsPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string openssl = peer::FindTool("openssl");
        const std::string python = peer::FindTool("python3");
        // A missing tool skips the test, and GTEST_SKIP in SetUp also skips the body.
        if (openssl.empty())
            GTEST_SKIP() << "openssl is not installed";
        if (python.empty())
            GTEST_SKIP() << "python3 is not installed";

        const std::string ca = folder_ / "ca.pem";
        const std::string caKey = folder_ / "ca.key";
        const std::string key = folder_ / "server.key";
        const std::string csr = folder_ / "server.csr";
        const std::string cert = folder_ / "server.pem";
        const std::string ext = folder_ / "server.ext";
        WriteWholeFile(ext, "subjectAltName=DNS:localhost\n");
        // Self-signed CA on a P-256 key, the key unencrypted (-nodes), valid two days, marked as a
        // CA allowed to sign certificates.
        ASSERT_EQ(peer::Run({openssl,
                             "req",
                             "-x509",
                             "-newkey",
                             "ec",
                             "-pkeyopt",
                             "ec_paramgen_curve:prime256v1",
                             "-nodes",
                             "-keyout",
                             caKey,
                             "-out",
                             ca,
                             "-days",
                             "2",
                             "-subj",
                             "/CN=Sentinex Test CA",
                             "-addext",
                             "basicConstraints=critical,CA:TRUE",
                             "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}),
                  0);
        // Key and signing request for the server, with CN=localhost.
        ASSERT_EQ(
            peer::Run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"}),
            0);
        // The CA signs the request and adds the subjectAltName from the extension file;
        // -CAcreateserial creates the serial file on first use.
        ASSERT_EQ(peer::Run({openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext}),
                  0);
        caFile_ = ca;

        const std::string script = folder_ / "echo_server.py";
        WriteWholeFile(script, peer::kEchoServerScript);
        // The script prints its listening port as its first output line; atoi turns an empty or
        // garbled line into 0, which ASSERT_GT then reports.
        ASSERT_TRUE(server_.Start({python, script, cert, key}));
        port_ = static_cast<uint16_t>(std::atoi(server_.ReadLine().c_str()));
        ASSERT_GT(port_, 0) << "the python TLS server did not start";
    }

    // The CA file and verification flag are set through static CSecureSock calls, so each test
    // restores the defaults that RejectsAnUnknownIssuerWithAReason depends on.
    void TearDown() override {
        CSecureSock::SetVerifyPeer(true);
        CSecureSock::SetCaFile("");
    }

    // Sends the fixed body {"event": 1}; the echo server answers with a JSON object of the path,
    // the Authorization value and the body, which the tests match.
    bool Post(const std::string& host, const std::string& uri, std::string& response) {
        HttpTarget target;
        target.host = host;
        target.port = port_;
        target.useTls = true;
        return target.Post(uri, R"({"event": 1})", response);
    }

    TempFolder folder_;
    std::string caFile_;
    peer::Process server_;
    uint16_t port_ = 0;
};

TEST_F(TlsPeerTest, VerifiesAgainstTheConfiguredCa) {
    CSecureSock::SetCaFile(caFile_);
    // Judging by the other tests' notes, paths starting "/chunked" get chunked answers; all three
    // must give the same echoed object, so the client returns the same content however the answer
    // is framed.
    for (const char* uri : {"/api/event", "/chunked/event", "/chunked-whole/event"}) {
        std::string response;
        EXPECT_TRUE(Post("localhost", uri, response)) << uri;
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << uri;
        EXPECT_THAT(response, HasSubstr(std::string(R"({"path": ")") + uri +
                                        R"(", "auth": "", "body": "{\"event\": 1}"})"))
            << uri;
    }
}

TEST_F(TlsPeerTest, LargeBodiesPassThroughTheReadBuffer) {
    // Several times the 32 KiB buffer of decrypted bytes, as one Content-Length
    // body and as thousands of small chunks.
    CSecureSock::SetCaFile(caFile_);
    // 100000 bytes is about three times the 32 KiB read buffer, so the body spans many buffer
    // refills.
    const std::string data(100000, 'x');
    for (const char* uri : {"/big", "/chunked-whole/big"}) {
        HttpTarget target;
        target.host = "localhost";
        target.port = port_;
        target.useTls = true;
        std::string response;
        EXPECT_TRUE(target.Post(uri, R"({"data": ")" + data + R"("})", response)) << uri;
        // The body is everything after the first blank line; comparing it with plain JSON also
        // checks that chunk framing was removed on the chunked path.
        const std::string body = response.substr(response.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, std::string(R"({"path": ")") + uri +
                            R"(", "auth": "", "body": "{\"data\": \")" + data + R"(\"}"})")
            << uri;
    }
}

TEST_F(TlsPeerTest, ChunksInOneRecordAreReadWithoutWaitingOutTheLimit) {
    // The whole chunked body arrives in one TLS record: every chunk-size line
    // is then already buffered, and peeking at it must not wait for more data
    // that the keep-alive server never sends.
    CSecureSock::SetCaFile(caFile_);
    std::string response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Post("localhost", "/chunked-whole/x", response));
    // A client that waited for bytes which never come would only return after kExchangeTimeoutSec,
    // and this bound would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(CMyHttp::kExchangeTimeoutSec));
    EXPECT_THAT(response, HasSubstr(R"({"path": "/chunked-whole/x", "auth": "")"));
}

TEST_F(TlsPeerTest, WritingToAVanishedServerFailsWithoutASignal) {
    CSecureSock::SetCaFile(caFile_);
    CSecureSock connection;
    connection.SetUseTls(true);
    // The last argument is the connect time limit; the handshake completes before the server is
    // stopped.
    ASSERT_TRUE(connection.Connect("localhost", port_, 3000));
    server_.Stop();
    // The first writes may still be taken by the kernel; later ones meet the
    // reset and then a closed pipe. SIGPIPE would end the test program here.
    const std::string block(16384, 'x');
    int result = 0;
    int failures = 0;
    // At most 20 writes of 16 KiB, 10 ms apart, stopping after the third failure; result keeps the
    // last write's value, which must be -1.
    for (int i = 0; i < 20 && failures < 3; ++i) {
        result = connection.Write(block.data(), static_cast<int>(block.size()));
        failures += result < 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaching this line at all shows the failed writes returned an error instead of raising
    // SIGPIPE.
    EXPECT_EQ(result, -1);
    connection.Close();
    connection.CloseSocket();
}

TEST_F(TlsPeerTest, RejectsAnUnknownIssuerWithAReason) {
    LogCapture log;
    std::string response;
    // TearDown cleared the CA file, so the test CA is unknown and the handshake must fail with
    // OpenSSL's "unable to get local issuer certificate" reason in the log.
    EXPECT_FALSE(Post("localhost", "/api/event", response));
    EXPECT_THAT(log.Text(), HasSubstr("SSL_connect failed... (ret: "));
    EXPECT_THAT(log.Text(), HasSubstr("TLS certificate of localhost rejected: "));
    EXPECT_THAT(log.Text(), HasSubstr("local issuer certificate"));
}

// A CA file the agent cannot use says why, in the system's or OpenSSL's words.
TEST_F(TlsPeerTest, ACaFileThatCannotBeLoadedSaysWhy) {
    // A path that does not exist yields the system's errno text, and a file with no PEM content
    // yields OpenSSL's message.
    const struct Case {
        std::string file;
        const char* reason;
    } cases[] = {
        {folder_ / "missing.pem", "No such file or directory"},
        {folder_ / "not-a-certificate.pem", "no certificate or crl found"},
    };
    // The table only names paths; the non-certificate file must exist before the loop uses it.
    WriteWholeFile(folder_ / "not-a-certificate.pem", "hello\n");
    for (const Case& c : cases) {
        LogCapture log;
        CSecureSock::SetCaFile(c.file);
        std::string response;
        EXPECT_FALSE(Post("localhost", "/api/event", response)) << c.file;
        EXPECT_THAT(log.Text(), HasSubstr("ERROR - Cannot load the CA certificates '" + c.file +
                                          "': " + c.reason))
            << log.Text();
    }
    CSecureSock::SetCaFile("");
}

TEST_F(TlsPeerTest, RejectsAHostTheCertificateDoesNotName) {
    LogCapture log;
    CSecureSock::SetCaFile(caFile_);
    std::string response;
    EXPECT_FALSE(Post("127.0.0.1", "/api/event", response));
    EXPECT_THAT(log.Text(),
                HasSubstr("TLS certificate of 127.0.0.1 rejected: IP address mismatch"));
}

TEST_F(TlsPeerTest, AcceptsAnyCertificateWhenVerificationIsOff) {
    CSecureSock::SetVerifyPeer(false);
    std::string response;
    EXPECT_TRUE(Post("127.0.0.1", "/api/event", response));
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(TlsPeerTest, PeekedBytesStayUntilRead) {
    CSecureSock::SetCaFile(caFile_);
    CSecureSock connection;
    connection.SetUseTls(true);
    ASSERT_TRUE(connection.Connect("localhost", port_, 3000));
    ASSERT_TRUE(connection.HasTlsSession());
    const std::string request =
        "POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(connection.Write(request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));

    char first[16] = {};
    char second[16] = {};
    // Two MSG_PEEK reads return the same 12 bytes, so peeking consumes nothing; the reads of 9 and
    // 3 bytes then return those bytes in order.
    ASSERT_EQ(connection.Read(first, 12, MSG_PEEK, 3000), 12);
    ASSERT_EQ(connection.Read(second, 12, MSG_PEEK, 3000), 12);
    EXPECT_EQ(std::string(first, 12), "HTTP/1.1 200");
    EXPECT_EQ(std::string(second, 12), "HTTP/1.1 200");
    char consumed[16] = {};
    ASSERT_EQ(connection.Read(consumed, 9, 0, 3000), 9);
    EXPECT_EQ(std::string(consumed, 9), "HTTP/1.1 ");
    ASSERT_EQ(connection.Read(consumed, 3, 0, 3000), 3);
    EXPECT_EQ(std::string(consumed, 3), "200");

    // The rest arrives; a short read returns what there is once the limit passes.
    std::string rest;
    char buffer[4096];
    for (int i = 0; i < 50; ++i) {
        // Each read waits at most 200 ms; the loop ends at the first read returning 0 or less, or
        // after 50 reads.
        const int n = connection.Read(buffer, sizeof(buffer), 0, 200);
        if (n <= 0)
            break;
        rest.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_THAT(rest, HasSubstr(R"("path": "/p")"));
    connection.Close();
    connection.CloseSocket();
}

}  // namespace
