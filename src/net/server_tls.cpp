#include "net/server_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/string_util.h"

namespace {

// Sessions of one context may be resumed only with it (needed once clients
// are verified, else a resumption fails).
constexpr unsigned char kSessionIdContext[] = "sentinex-intake";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPointer = std::unique_ptr<BIO, BioFree>;

// Whether `path` can be opened for reading; `why` gets the system's reason
// when it cannot.
bool Readable(const std::string& path, std::string& why) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

// OpenSSL's reason for the last failure of this thread, and an empty queue.
// The first error queued is the cause ("no start line"); those after it
// only name the calls it went through ("PEM lib").
std::string OpenSslReason(const char* otherwise) {
    const unsigned long error = ERR_peek_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : otherwise;
}

// An encrypted key would make OpenSSL ask for its passphrase on the terminal;
// there is none to give, so reading such a key fails instead.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

std::string NameText(const X509_NAME* name) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// "<subject>, issued by <issuer>, valid until <end> UTC", with a warning when
// the certificate has ended or ends within kExpiryWarningDays.
std::string DescribeCertificate(const X509* certificate) {
    if (certificate == nullptr) {
        return "no certificate";
    }
    std::string text = NameText(X509_get_subject_name(certificate));
    text += ", issued by " + NameText(X509_get_issuer_name(certificate));
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    std::tm end{};
    if (ASN1_TIME_to_tm(notAfter, &end) == 1) {
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &end);
        text += FormatString(", valid until %s UTC", when);
    }
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
        if (days < 0 || seconds < 0) {
            text += " (expired)";
        } else if (days < CServerTlsContext::kExpiryWarningDays) {
            text += FormatString(" (ends in %d day%s)", days, days == 1 ? "" : "s");
        }
    }
    return text;
}

}  // namespace

void CServerTlsContext::SslCtxFree::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

CServerTlsContext::~CServerTlsContext() = default;

std::shared_ptr<const CServerTlsContext> CServerTlsContext::Load(const std::string& certificateFile,
                                                                 const std::string& keyFile,
                                                                 const std::string& clientCaFile,
                                                                 std::string& error) {
    error.clear();
    ERR_clear_error();
    const std::string& keyPath = keyFile.empty() ? certificateFile : keyFile;
    std::string why;
    if (certificateFile.empty()) {
        error = "No TLS certificate file is set";
        return nullptr;
    }
    if (!Readable(certificateFile, why)) {
        error = FormatString("Cannot read the TLS certificate file '%s': %s",
                             EscapeForLog(certificateFile).c_str(), why.c_str());
        return nullptr;
    }
    if (!Readable(keyPath, why)) {
        error = FormatString("Cannot read the TLS key file '%s': %s", EscapeForLog(keyPath).c_str(),
                             why.c_str());
        return nullptr;
    }
    if (!clientCaFile.empty() && !Readable(clientCaFile, why)) {
        error = FormatString("Cannot read the TLS client CA file '%s': %s",
                             EscapeForLog(clientCaFile).c_str(), why.c_str());
        return nullptr;
    }

    auto loaded = std::make_shared<CServerTlsContext>(LoadKey{});
    loaded->context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = loaded->context_.get();
    if (context == nullptr) {
        error = "Cannot make a TLS context: " + OpenSslReason("out of memory");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(
        context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Partial writes let a send count what went out; released buffers keep
    // the connections that wait for a request small.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext - 1);
    SSL_CTX_set_dh_auto(context, 1);
    SSL_CTX_set_default_passwd_cb(context, &NoPassphrase);

    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        error = FormatString("Cannot read the TLS certificate file '%s': %s",
                             EscapeForLog(certificateFile).c_str(),
                             OpenSslReason("no certificate found").c_str());
        return nullptr;
    }
    // Reading the key checks it against the certificate already; a key that
    // does not match fails here with OpenSSL's "key values mismatch".
    if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        const unsigned long failure = ERR_peek_error();
        const bool mismatch = ERR_GET_REASON(failure) == X509_R_KEY_VALUES_MISMATCH;
        const std::string reason = OpenSslReason("no private key found");
        error = mismatch ? FormatString(
                               "The TLS key file '%s' does not match the certificate "
                               "file '%s': %s",
                               EscapeForLog(keyPath).c_str(), EscapeForLog(certificateFile).c_str(),
                               reason.c_str())
                         : FormatString("Cannot read the TLS key file '%s': %s",
                                        EscapeForLog(keyPath).c_str(), reason.c_str());
        return nullptr;
    }

    if (!clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, clientCaFile.c_str(), nullptr) != 1) {
            error = FormatString("Cannot read the TLS client CA file '%s': %s",
                                 EscapeForLog(clientCaFile).c_str(),
                                 OpenSslReason("no certificate found").c_str());
            return nullptr;
        }
        // The names clients are told to choose their certificate by.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
        if (names == nullptr) {
            error = FormatString("Cannot read the TLS client CA file '%s': %s",
                                 EscapeForLog(clientCaFile).c_str(),
                                 OpenSslReason("no certificate found").c_str());
            return nullptr;
        }
        SSL_CTX_set_client_CA_list(context, names);  // takes them
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        loaded->requiresClientCertificate_ = true;
    }

    loaded->description_ = DescribeCertificate(SSL_CTX_get0_certificate(context));
    if (loaded->requiresClientCertificate_) {
        loaded->description_ += ", client certificate required";
    }
    ERR_clear_error();
    return loaded;
}
