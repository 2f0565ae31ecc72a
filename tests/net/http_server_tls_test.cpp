// The HTTP server on a TLS port: against curl and openssl s_client, and
// against a TLS client of the test's own that runs OpenSSL over memory
// buffers and moves the bytes itself, so that it can stop or trickle a
// handshake, pick its record boundaries and never meet SIGPIPE. Failed
// handshakes are logged once per peer address in a while, so the cases that
// check a log line each connect from an address of their own in 127.0.0.0/8.

#include "net/server_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "net/http_server_test_support.h"
#include "peers/http_client_peer_process.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace {

using namespace http_server_test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

// An answer larger than the socket buffers hold: sending it waits for the
// client to read.
constexpr size_t kBigAnswerBytes = 4 << 20;

int BigAnswer(sock::Socket socket, const std::string&, uint16_t, const std::string&,
              const std::string&, const std::string&, const std::string&, const std::string&,
              void*) {
    SendHttpAnswer(socket, CHttpResult(200).GetStatusLine(), "", std::string(kBigAnswerBytes, 'b'));
    return 0;
}

const std::vector<CHttpServer::CCgiMap> kMaps = {
    {"event", "alarm.cgi", &Recorder::Handler, false},
    {"secure", "door.cgi", &Recorder::Handler, true},
    {"event", "big.cgi", &BigAnswer, false},
};

// The whole answer the server gives by itself with `code`.
std::string RefusalOf(int code) {
    const CHttpResult result(code);
    return BuildXmlResponse(result.GetStatusLine(), result.ToXml());
}

// How often `text` occurs in `in`.
size_t CountOf(const std::string& in, const std::string& text) {
    size_t count = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// A command's exit code and what it wrote (standard output and error).
struct RunResult {
    int exitCode = -1;
    std::string output;
};

// Runs a command to its end (at most `limit`) with `input` as its standard
// input, in `folder`'s files.
RunResult RunWithInput(const TempFolder& folder, std::vector<std::string> args,
                       const std::string& input, std::chrono::seconds limit = 20s) {
    const std::string inputFile = folder / "stdin";
    const std::string outputFile = folder / "stdout";
    WriteWholeFile(inputFile, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = peer::Argv(args);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) {
        return result;
    }
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    result.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = ReadWholeFile(outputFile);
    return result;
}

// A TLS client whose OpenSSL session writes into and reads from memory; the
// client moves the bytes between memory and its socket itself.
class TlsTestClient {
  public:
    // Connects to 127.0.0.1:port (from `from` when given) and prepares a
    // session that trusts `caFile` and checks the name "localhost", with the
    // client certificate `certFile`/`keyFile` when given.
    TlsTestClient(uint16_t port, const std::string& caFile, const char* from = nullptr,
                  const std::string& certFile = "", const std::string& keyFile = "")
        : socket_(ConnectLoopback(port, from)),
          context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
        SSL_CTX_load_verify_locations(context_.get(), caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        if (!certFile.empty()) {
            SSL_CTX_use_certificate_chain_file(context_.get(), certFile.c_str());
            SSL_CTX_use_PrivateKey_file(context_.get(), keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        ssl_.reset(SSL_new(context_.get()));
        input_ = BIO_new(BIO_s_mem());
        output_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_.get(), input_, output_);  // the session owns both
        SSL_set1_host(ssl_.get(), "localhost");
        SSL_set_connect_state(ssl_.get());
    }

    const sock::SocketHandle& Socket() const { return socket_; }

    // The client's first handshake message, made but not sent.
    std::string ClientHello() {
        SSL_do_handshake(ssl_.get());
        return TakeOutput();
    }

    bool Handshake(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            ERR_clear_error();
            const int result = SSL_do_handshake(ssl_.get());
            const int error = SSL_get_error(ssl_.get(), result);
            if (!Flush()) {
                return false;
            }
            if (result == 1) {
                return true;
            }
            if (error != SSL_ERROR_WANT_READ || Pump(deadline) <= 0) {
                return false;
            }
        }
    }

    // Sends each text as a record of its own, all in one write to the socket.
    bool Send(const std::vector<std::string>& records) {
        for (const std::string& record : records) {
            size_t written = 0;
            if (SSL_write_ex(ssl_.get(), record.data(), record.size(), &written) != 1) {
                return false;
            }
        }
        return Flush();
    }
    bool Send(const std::string& text) { return Send(std::vector<std::string>{text}); }

    // What the server sends until at least `count` bytes came, the server
    // ended the connection (`closed`) or `limit` passed.
    std::string Read(size_t count, std::chrono::milliseconds limit = 5000ms,
                     bool* closed = nullptr) {
        const auto deadline = Clock::now() + limit;
        std::string got;
        bool ended = false;
        for (;;) {
            char buffer[4096];
            size_t n = 0;
            ERR_clear_error();
            while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &n) == 1) {
                got.append(buffer, n);
            }
            const int error = SSL_get_error(ssl_.get(), 0);
            Flush();
            if (error != SSL_ERROR_WANT_READ || ended) {
                ended = true;
                break;
            }
            if (got.size() >= count) {
                break;
            }
            const int pumped = Pump(deadline);
            if (pumped == 0) {
                break;
            }
            if (pumped < 0) {
                BIO_set_mem_eof_return(input_, 0);  // what came before is still read
                ended = true;
            }
        }
        if (closed != nullptr) {
            *closed = ended;
        }
        return got;
    }
    std::string ReadUntilClosed(bool* closed, std::chrono::milliseconds limit = 5000ms) {
        return Read(SIZE_MAX, limit, closed);
    }

    // The subject of the server's certificate, e.g. "CN=localhost".
    std::string PeerSubject() const {
        const X509* certificate = SSL_get0_peer_certificate(ssl_.get());
        if (certificate == nullptr) {
            return "";
        }
        std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), &BIO_free);
        X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        const long length = BIO_get_mem_data(text.get(), &data);
        return std::string(data, static_cast<size_t>(std::max(length, 0L)));
    }

  private:
    std::string TakeOutput() {
        std::string bytes;
        char buffer[4096];
        int n = 0;
        while ((n = BIO_read(output_, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }
    bool Flush() {
        const std::string bytes = TakeOutput();
        return bytes.empty() || sock::SendAll(socket_.Get(), bytes.data(), bytes.size()) ==
                                    static_cast<int>(bytes.size());
    }
    // Moves what the socket has into the session, waiting until `deadline`
    // for it: 1 bytes came, 0 none in time, -1 the server closed.
    int Pump(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{socket_.Get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return 0;
        }
        char buffer[16384];
        const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return -1;
        }
        BIO_write(input_, buffer, static_cast<int>(n));
        return 1;
    }

    sock::SocketHandle socket_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
    BIO* input_ = nullptr;   // owned by ssl_
    BIO* output_ = nullptr;  // owned by ssl_
};

// The certificates every test of the file uses, made once per suite: a CA
// with two server certificates for "localhost" and 127.0.0.1 (the second one
// renewed, under another subject), a client CA with a client, and a stranger
// CA with a client of its own.
struct Certificates {
    TempFolder folder;
    std::string ca, caKey, server, serverKey, renewed, renewedKey;
    std::string clientCa, clientCaKey, client, clientKey;
    std::string strangerCa, strangerCaKey, stranger, strangerKey;

    bool Make() {
        const std::string serverNames = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const std::string clientUse = "extendedKeyUsage=clientAuth\n";
        return MakeTestCa(folder, "ca", "Sentinex Test CA", ca, caKey) &&
               MakeTestCertificate(folder, "server", "localhost", serverNames, ca, caKey, server,
                                   serverKey) &&
               MakeTestCertificate(folder, "renewed", "renewed.localhost", serverNames, ca, caKey,
                                   renewed, renewedKey) &&
               MakeTestCa(folder, "client-ca", "Sentinex Test Client CA", clientCa, clientCaKey) &&
               MakeTestCertificate(folder, "client", "camera-1", clientUse, clientCa, clientCaKey,
                                   client, clientKey) &&
               MakeTestCa(folder, "stranger-ca", "Stranger CA", strangerCa, strangerCaKey) &&
               MakeTestCertificate(folder, "stranger", "camera-1", clientUse, strangerCa,
                                   strangerCaKey, stranger, strangerKey);
    }
};

class TlsCertificatesTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        certificates_ = std::make_unique<Certificates>();
        if (!certificates_->Make()) {
            certificates_.reset();
        }
    }
    static void TearDownTestSuite() { certificates_.reset(); }

  protected:
    void SetUp() override {
        if (!certificates_) {
            GTEST_SKIP() << "the openssl command is missing or failed";
        }
    }
    static const Certificates& Certs() { return *certificates_; }

    static std::shared_ptr<const CServerTlsContext> Load(const std::string& certificate,
                                                         const std::string& key,
                                                         const std::string& clientCa = "") {
        std::string error;
        auto context = CServerTlsContext::Load(certificate, key, clientCa, error);
        EXPECT_TRUE(context) << error;
        return context;
    }

  private:
    static inline std::unique_ptr<Certificates> certificates_;
};

// ---------------------------------------------------------------------------

using ServerTlsContextTest = TlsCertificatesTest;

TEST_F(ServerTlsContextTest, LoadsACertificateWithItsChainAndDescribesIt) {
    const Certificates& c = Certs();
    TempFolder folder;
    const std::string chain = folder / "chain.pem";
    WriteWholeFile(chain, ReadWholeFile(c.server) + ReadWholeFile(c.ca));
    const std::string withKey = folder / "with-key.pem";
    WriteWholeFile(withKey, ReadWholeFile(c.server) + ReadWholeFile(c.serverKey));
    const std::string described =
        "CN=localhost, issued by CN=Sentinex Test CA, valid until "
        "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] UTC "
        "\\(ends in [12] days?\\)";
    struct Case {
        const char* label;
        std::string certificate;
        std::string key;
        std::string clientCa;
        std::string description;  // a regular expression
    } cases[] = {
        {"certificate and key", c.server, c.serverKey, "", described},
        {"with the chain", chain, c.serverKey, "", described},
        {"key in the certificate file", withKey, "", "", described},
        {"with a client CA", c.server, c.serverKey, c.clientCa,
         described + ", client certificate required"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::string error = "stale";
        const auto context = CServerTlsContext::Load(k.certificate, k.key, k.clientCa, error);
        ASSERT_TRUE(context) << error;
        EXPECT_EQ(error, "");
        EXPECT_NE(context->GetSslContext(), nullptr);
        EXPECT_EQ(context->RequiresClientCertificate(), !k.clientCa.empty());
        EXPECT_THAT(context->Describe(), MatchesRegex(k.description));
    }
}

TEST_F(ServerTlsContextTest, SaysWhichFileCannotBeUsedAndWhy) {
    const Certificates& c = Certs();
    TempFolder folder;
    const std::string missing = folder / "missing.pem";
    const std::string notPem = folder / "not.pem";
    WriteWholeFile(notPem, "This is not a certificate.\n");
    const std::string encrypted = folder / "encrypted.key";
    ASSERT_EQ(peer::Run({peer::FindTool("openssl"), "pkey", "-in", c.serverKey, "-aes256",
                         "-passout", "pass:secret", "-out", encrypted}),
              0);
    struct Case {
        const char* label;
        std::string certificate;
        std::string key;
        std::string clientCa;
        std::string error;  // a regular expression
    } cases[] = {
        {"no certificate file", "", c.serverKey, "", "No TLS certificate file is set"},
        {"missing certificate", missing, c.serverKey, "",
         "Cannot read the TLS certificate file '" + missing + "': No such file or directory"},
        {"missing key", c.server, missing, "",
         "Cannot read the TLS key file '" + missing + "': No such file or directory"},
        {"certificate not PEM", notPem, c.serverKey, "",
         "Cannot read the TLS certificate file '" + notPem + "': no start line"},
        {"key not PEM", c.server, notPem, "", "Cannot read the TLS key file '" + notPem + "': .+"},
        {"key of another certificate", c.server, c.renewedKey, "",
         "The TLS key file '" + c.renewedKey + "' does not match the certificate file '" +
             c.server + "': key values mismatch"},
        {"key that needs a passphrase", c.server, encrypted, "",
         "Cannot read the TLS key file '" + encrypted + "': .+"},
        {"missing client CA", c.server, c.serverKey, missing,
         "Cannot read the TLS client CA file '" + missing + "': No such file or directory"},
        {"client CA not PEM", c.server, c.serverKey, notPem,
         "Cannot read the TLS client CA file '" + notPem + "': .+"},
    };
    const std::string keyText = ReadWholeFile(c.serverKey);
    const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::string error;
        EXPECT_FALSE(CServerTlsContext::Load(k.certificate, k.key, k.clientCa, error));
        EXPECT_THAT(error, MatchesRegex(k.error));
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(error.find(keyLine), std::string::npos);
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue is left empty";
    }
}

// ---------------------------------------------------------------------------

// A server on a TLS port with the test CA's "localhost" certificate.
class HttpServerTlsTest : public TlsCertificatesTest {
  protected:
    void SetUp() override {
        TlsCertificatesTest::SetUp();
        curl_ = peer::FindTool("curl");
        openssl_ = peer::FindTool("openssl");
    }
    void TearDown() override { server.Shutdown(); }

    void StartServer(std::shared_ptr<const CServerTlsContext> tls) {
        ASSERT_TRUE(tls);
        server.SetTls(std::move(tls));
        ASSERT_TRUE(server.UsesTls());
        ASSERT_TRUE(server.Start(0, kMaps, &recorder));
        ASSERT_TRUE(WaitUntil([this] { return server.GetPort() != 0; }));
        port = server.GetPort();
    }
    void StartServer() { StartServer(Load(Certs().server, Certs().serverKey)); }

    std::string Url(const std::string& path = "/event/alarm.cgi") const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    // curl with the test CA and `options`, which name the files of the test's
    // folder for the bodies and header blocks; the exit code.
    int Curl(std::vector<std::string> options) {
        for (const char* file : {"body", "second", "headers"}) {
            std::remove((folder / file).c_str());
        }
        std::vector<std::string> args = {curl_, "-sS", "--max-time", "10", "--cacert", Certs().ca};
        args.insert(args.end(), options.begin(), options.end());
        return RunWithInput(folder, args, "").exitCode;
    }
    // The keep-alive form of an answer.
    static std::string KeptAlive(const std::string& answer) {
        std::string kept = answer;
        kept.replace(kept.find("Connection: close"), 17, "Connection: keep-alive");
        return kept;
    }

    LogCapture log;
    TempFolder folder;
    Recorder recorder;
    CHttpServer server;
    uint16_t port = 0;
    std::string curl_;
    std::string openssl_;
};

// curl over HTTPS with the test CA: a POST, a HEAD, a POST that waits for
// "100 Continue", and two requests on one kept-alive connection.
TEST_F(HttpServerTlsTest, CurlIsServedOverHttps) {
    if (curl_.empty()) {
        GTEST_SKIP() << "curl is not installed";
    }
    server.SetKeepAliveSeconds(5);
    StartServer();
    const std::string body = folder / "body";
    const std::string headers = folder / "headers";
    const std::string okBody = OkResponse().substr(OkResponse().find("\r\n\r\n") + 4);
    const std::string alarm = R"([{"Address":"192.168.0.21","Channel":"2"}])";

    EXPECT_EQ(Curl({"-H", "Expect:", "-o", body, "-D", headers, "--data-binary", alarm, Url()}), 0);
    EXPECT_EQ(ReadWholeFile(body), okBody);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Requests().back().body, alarm);
    EXPECT_EQ(recorder.Requests().back().clientAddress, "127.0.0.1");

    // curl writes the header block of a HEAD answer as its body too.
    EXPECT_EQ(Curl({"-I", "-o", body, "-D", headers, Url()}), 0);
    const std::string keptOk = KeptAlive(OkResponse());
    EXPECT_EQ(ReadWholeFile(headers), keptOk.substr(0, keptOk.find("\r\n\r\n") + 4));

    EXPECT_EQ(Curl({"-H", "Expect: 100-continue", "-o", body, "-D", headers, "--data-binary", alarm,
                    Url()}),
              0);
    EXPECT_THAT(ReadWholeFile(headers), testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
    EXPECT_EQ(ReadWholeFile(body), okBody);

    const std::string second = folder / "second";
    const size_t before = recorder.Count();
    EXPECT_EQ(
        Curl({"-o", body, "-o", second, Url("/event/alarm.cgi?n=1"), Url("/event/alarm.cgi?n=2")}),
        0);
    EXPECT_EQ(ReadWholeFile(body), okBody);
    EXPECT_EQ(ReadWholeFile(second), okBody);
    const std::vector<Request> requests = recorder.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].clientPort, requests[before + 1].clientPort) << "one connection";
    EXPECT_EQ(server.GetTlsHandshakeFailures(), 0u);
}

// TLS 1.2 and 1.3 are spoken; TLS 1.1 (which the client allows only at
// security level 0) is refused by the server.
TEST_F(HttpServerTlsTest, OnlyTls12AndLaterAreSpoken) {
    if (openssl_.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    StartServer();
    struct Case {
        const char* version;
        bool served;
    } cases[] = {{"-tls1_2", true}, {"-tls1_3", true}, {"-tls1_1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const size_t before = recorder.Count();
        const RunResult result =
            RunWithInput(folder,
                         {openssl_, "s_client", "-quiet", "-connect",
                          "127.0.0.1:" + std::to_string(port), c.version, "-cipher",
                          "DEFAULT@SECLEVEL=0", "-CAfile", Certs().ca, "-verify_return_error"},
                         "GET /event/alarm.cgi HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (c.served) {
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_THAT(result.output, HasSubstr(OkResponse()));
            EXPECT_EQ(recorder.Count(), before + 1);
        } else {
            EXPECT_NE(result.exitCode, 0) << result.output;
            EXPECT_EQ(recorder.Count(), before);
        }
    }
    EXPECT_EQ(server.GetTlsHandshakeFailures(), 1u);
    EXPECT_TRUE(log.WaitFor("ERROR - TLS handshake from 127.0.0.1 failed (unsupported protocol)"))
        << log.Text();
}

// With a client CA, a client is served only with a certificate of that CA.
TEST_F(HttpServerTlsTest, ClientsNeedACertificateOfTheClientCa) {
    if (curl_.empty()) {
        GTEST_SKIP() << "curl is not installed";
    }
    const Certificates& c = Certs();
    StartServer(Load(c.server, c.serverKey, c.clientCa));
    struct Case {
        const char* label;
        const char* from;
        std::vector<std::string> certificate;
        std::string logLine;  // empty: served
    } cases[] = {
        {"no certificate",
         "127.0.0.11",
         {},
         "ERROR - TLS handshake from 127.0.0.11 failed (peer did not return a certificate)"},
        {"certificate of the client CA",
         "127.0.0.12",
         {"--cert", c.client, "--key", c.clientKey},
         ""},
        {"certificate of another CA",
         "127.0.0.13",
         {"--cert", c.stranger, "--key", c.strangerKey},
         "ERROR - TLS handshake from 127.0.0.13 failed (certificate verify failed: unable to get "
         "local issuer certificate)"},
    };
    uint64_t failures = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const std::string body = folder / "body";
        std::remove(body.c_str());
        std::vector<std::string> options = {"--interface", k.from, "-o", body};
        options.insert(options.end(), k.certificate.begin(), k.certificate.end());
        options.push_back(Url());
        const size_t before = recorder.Count();
        const int exitCode = Curl(options);
        if (k.logLine.empty()) {
            EXPECT_EQ(exitCode, 0);
            EXPECT_EQ(recorder.Count(), before + 1);
            EXPECT_EQ(recorder.Requests().back().clientAddress, k.from);
        } else {
            ++failures;
            EXPECT_NE(exitCode, 0);
            EXPECT_EQ(ReadWholeFile(body), "");
            EXPECT_EQ(recorder.Count(), before);
            EXPECT_TRUE(log.WaitFor(k.logLine)) << log.Text();
        }
        EXPECT_EQ(server.GetTlsHandshakeFailures(), failures);
    }
}

// A client that does not speak TLS gets no HTTP answer: its handshake fails,
// is counted and logged, once per address in a while however often it comes.
// A client that connects and leaves without a byte never tried a handshake.
TEST_F(HttpServerTlsTest, ClientsThatDoNotSpeakTlsGetNoAnswer) {
    StartServer();
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    struct Case {
        const char* label;
        const char* from;
        std::string bytes;
        int times;
        std::string logLine;  // once per address; empty: none and not counted
    } cases[] = {
        {"plain HTTP", "127.0.0.21", get, 3,
         "ERROR - TLS handshake from 127.0.0.21 failed (http request)\r\n"},
        {"an alert instead of a ClientHello", "127.0.0.22",
         std::string("\x15\x03\x01\x00\x02\x02\x28", 7), 1,
         "ERROR - TLS handshake from 127.0.0.22 failed (unexpected message)\r\n"},
        {"bytes of no protocol", "127.0.0.24", "\x01\x02\x03\x04\x05\x06\x07\x08\r\n", 1,
         "ERROR - TLS handshake from 127.0.0.24 failed ("},
        {"nothing", "127.0.0.23", "", 2, ""},
    };
    uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (int i = 0; i < c.times; ++i) {
            sock::SocketHandle s = ConnectLoopback(port, c.from);
            ASSERT_TRUE(s.IsValid());
            ASSERT_TRUE(c.bytes.empty() || SendText(s, c.bytes));
            if (c.bytes.empty()) {
                ::shutdown(s.Get(), SHUT_WR);
            }
            bool closed = false;
            const std::string answer = ReadUntilClosed(s, &closed);
            EXPECT_TRUE(closed);
            EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
        }
        failures += c.logLine.empty() ? 0 : static_cast<uint64_t>(c.times);
        EXPECT_TRUE(WaitUntil([&] { return server.GetTlsHandshakeFailures() == failures; }))
            << server.GetTlsHandshakeFailures();
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.WaitFor(c.logLine)) << log.Text();
            EXPECT_EQ(CountOf(log.Text(), c.logLine), 1u) << log.Text();
        }
        EXPECT_EQ(CountOf(log.Text(), std::string("from ") + c.from + " "),
                  c.logLine.empty() ? 0u : 1u)
            << log.Text();
    }
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_EQ(server.GetAnswerCounts(), (std::map<int, uint64_t>{}));
}

// The session stays with a kept-alive connection: requests one after another
// (also after a pause that hands the connection to the I/O thread), HEAD,
// "Expect: 100-continue", two requests at once in one record and in two, and
// the close.
TEST_F(HttpServerTlsTest, AKeptAliveConnectionCarriesRequestsOverTls) {
    server.SetKeepAliveSeconds(5);
    StartServer();
    const std::string keptOk = KeptAlive(OkResponse());
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    TlsTestClient client(port, Certs().ca);
    ASSERT_TRUE(client.Handshake());

    ASSERT_TRUE(client.Send(get));
    EXPECT_EQ(client.Read(keptOk.size()), keptOk);
    std::this_thread::sleep_for(200ms);  // longer than a worker watches the connection
    ASSERT_TRUE(client.Send("HEAD /event/alarm.cgi HTTP/1.1\r\n\r\n"));
    const std::string keptHeader = keptOk.substr(0, keptOk.find("\r\n\r\n") + 4);
    EXPECT_EQ(client.Read(keptHeader.size()), keptHeader);

    ASSERT_TRUE(client.Send(
        "POST /event/alarm.cgi HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(client.Read(interim.size()), interim);
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(client.Read(keptOk.size()), keptOk);

    ASSERT_TRUE(client.Send(get + get));
    EXPECT_EQ(client.Read(2 * keptOk.size()), keptOk + keptOk);
    ASSERT_TRUE(client.Send(std::vector<std::string>{get, get}));
    EXPECT_EQ(client.Read(2 * keptOk.size()), keptOk + keptOk);

    ASSERT_TRUE(client.Send("GET /event/alarm.cgi HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.ReadUntilClosed(&closed), OkResponse());
    EXPECT_TRUE(closed);

    const std::vector<Request> requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 8u);
    for (const Request& request : requests) {
        EXPECT_EQ(request.clientPort, requests.front().clientPort) << "one connection";
    }
    EXPECT_EQ(requests[2].body, "hello");
}

// The server's own answers go through the session too: the greeting, a
// refusal, the 408 of a header that never ends (the handshake did), and the
// Digest challenge.
TEST_F(HttpServerTlsTest, TheServersOwnAnswersGoThroughTheSession) {
    server.SetHeaderTimeLimit(500ms);
    StartServer();
    struct Case {
        const char* label;
        std::string request;
        std::string answer;  // the whole answer, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"the greeting", "GET /other/x HTTP/1.1\r\n\r\n", CHttpServer::kGreeting, false},
        {"a refusal", "GET /event/alarm.cgi HTTP/9.9\r\n\r\n", RefusalOf(505), false},
        {"a header that never ends", "GET /event/alarm.cgi HTTP/1.1\r\n", RefusalOf(408), false},
        {"the Digest challenge", "GET /secure/door.cgi HTTP/1.1\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest algorithm=SHA-256, realm=\"KSR\"",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TlsTestClient client(port, Certs().ca);
        ASSERT_TRUE(client.Handshake());
        ASSERT_TRUE(client.Send(c.request));
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(&closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(c.prefix ? answer.substr(0, c.answer.size()) : answer, c.answer);
    }
    EXPECT_TRUE(log.Contains(
        "ERROR - Request from 127.0.0.1 refused with 408 (header not complete in time)"));
    EXPECT_EQ(recorder.Count(), 0u);
}

// An answer larger than the socket buffers waits for room, as on a plain
// connection, and arrives whole; the connection carries on after it.
TEST_F(HttpServerTlsTest, ALargeAnswerWaitsForTheClient) {
    server.SetKeepAliveSeconds(5);
    StartServer();
    std::string expected;
    {
        CHttpAnswerScope scope(true);
        expected = BuildHttpAnswer(CHttpResult(200).GetStatusLine(), "",
                                   std::string(kBigAnswerBytes, 'b'));
    }
    TlsTestClient client(port, Certs().ca);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.Send("GET /event/big.cgi HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(300ms);  // the server meets a full buffer meanwhile
    const std::string answer = client.Read(expected.size(), 20000ms);
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected);
    ASSERT_TRUE(client.Send("GET /event/alarm.cgi HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.ReadUntilClosed(&closed), OkResponse());
    EXPECT_EQ(server.GetAnswerCounts()[200], 2u);
}

// Until the handshake ends no HTTP answer is possible: a client that stops in
// the middle of its ClientHello, or sends it a byte at a time, is closed
// unanswered at the header time limit (counted from its first byte, not at
// the idle limit); one that sends nothing at all is closed at the idle limit.
TEST_F(HttpServerTlsTest, AStalledOrTrickledHandshakeEndsAtTheHeaderLimit) {
    constexpr auto kIdle = 3000ms;
    server.SetIdleTimeLimit(kIdle);
    server.SetHeaderTimeLimit(400ms);
    server.SetRequestTimeLimit(800ms);
    StartServer();
    const std::string hello = TlsTestClient(port, Certs().ca).ClientHello();
    ASSERT_GT(hello.size(), 100u);
    enum class Pace { kNothing, kHalfThenNothing, kByteByByte };
    struct Case {
        const char* label;
        const char* from;
        Pace pace;
    } cases[] = {
        {"half a ClientHello", "127.0.0.31", Pace::kHalfThenNothing},
        {"a byte at a time", "127.0.0.32", Pace::kByteByByte},
        {"nothing", "127.0.0.33", Pace::kNothing},
    };
    uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sock::SocketHandle s = ConnectLoopback(port, c.from);
        ASSERT_TRUE(s.IsValid());
        const auto started = Clock::now();
        bool closed = false;
        std::string answer;
        if (c.pace == Pace::kHalfThenNothing) {
            ASSERT_TRUE(SendText(s, hello.substr(0, hello.size() / 2)));
        } else if (c.pace == Pace::kByteByByte) {
            // The whole ClientHello would take seconds; the server ends it first.
            for (size_t i = 0; i < hello.size() && !closed; ++i) {
                closed = ::send(s.Get(), hello.data() + i, 1, MSG_NOSIGNAL) != 1;
                std::this_thread::sleep_for(20ms);
                char byte = 0;
                const ssize_t n = ::recv(s.Get(), &byte, 1, MSG_DONTWAIT);
                closed = closed || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
        }
        if (!closed) {
            answer = ReadUntilClosed(s, &closed, 5000ms);
        }
        const auto took = Clock::now() - started;
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer, "");
        if (c.pace == Pace::kNothing) {
            EXPECT_GE(took, kIdle - 100ms);
            EXPECT_EQ(CountOf(log.Text(), std::string("from ") + c.from + " "), 0u);
        } else {
            ++failures;
            EXPECT_LT(took, kIdle - 500ms);
            EXPECT_TRUE(log.WaitFor(std::string("ERROR - TLS handshake from ") + c.from +
                                    " failed (not complete in time)\r\n"))
                << log.Text();
        }
        EXPECT_EQ(server.GetTlsHandshakeFailures(), failures);
    }
    EXPECT_TRUE(WaitUntil([this] { return server.GetWaitingConnectionCount() == 0; }));
}

// A new context (a renewed certificate) is taken by the connections accepted
// afterwards; those already open keep their session. Without a context the
// port speaks plain HTTP again.
TEST_F(HttpServerTlsTest, ANewContextServesNewConnectionsWhileOpenOnesKeepTheirs) {
    server.SetKeepAliveSeconds(5);
    StartServer();
    const std::string keptOk = KeptAlive(OkResponse());
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    TlsTestClient before(port, Certs().ca);
    ASSERT_TRUE(before.Handshake());
    EXPECT_EQ(before.PeerSubject(), "CN=localhost");
    ASSERT_TRUE(before.Send(get));
    EXPECT_EQ(before.Read(keptOk.size()), keptOk);

    const std::shared_ptr<const CServerTlsContext> renewed =
        Load(Certs().renewed, Certs().renewedKey);
    ASSERT_TRUE(renewed);
    std::thread swapper([&] { server.SetTls(renewed); });  // from any thread
    swapper.join();
    TlsTestClient after(port, Certs().ca);
    ASSERT_TRUE(after.Handshake());
    EXPECT_EQ(after.PeerSubject(), "CN=renewed.localhost");
    ASSERT_TRUE(after.Send(get));
    EXPECT_EQ(after.Read(keptOk.size()), keptOk);
    ASSERT_TRUE(before.Send(get));
    EXPECT_EQ(before.Read(keptOk.size()), keptOk);

    server.SetTls(nullptr);
    EXPECT_FALSE(server.UsesTls());
    EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\nConnection: close\r\n\r\n"),
              OkResponse());
    ASSERT_TRUE(before.Send(get));
    EXPECT_EQ(before.Read(keptOk.size()), keptOk);
    EXPECT_EQ(recorder.Count(), 5u);
    EXPECT_EQ(server.GetTlsHandshakeFailures(), 0u);
}

// A peer the connection filter refuses is closed before its handshake: no
// failure is counted or logged.
TEST_F(HttpServerTlsTest, AFilteredPeerNeverReachesTheHandshake) {
    server.SetConnectionFilter([](const std::string& peer) { return peer != "127.0.0.2"; });
    StartServer();
    TlsTestClient refused(port, Certs().ca, "127.0.0.2");
    EXPECT_FALSE(refused.Handshake());
    TlsTestClient served(port, Certs().ca, "127.0.0.3");
    ASSERT_TRUE(served.Handshake());
    ASSERT_TRUE(served.Send("GET /event/alarm.cgi HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(served.ReadUntilClosed(&closed), OkResponse());
    EXPECT_EQ(server.GetTlsHandshakeFailures(), 0u);
    EXPECT_EQ(log.Text().find("127.0.0.2"), std::string::npos) << log.Text();
}

}  // namespace
