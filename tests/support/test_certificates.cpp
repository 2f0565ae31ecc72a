/*
 * Builds test certificate files by running the openssl command. MakeTestCa makes a self-signed
 * P-256 CA with critical CA and certificate-signing usages. MakeTestCertificate makes a key and a
 * signing request and has that CA sign it with the extensions the caller gives.
 * MakeTestCertificates chains the two for a localhost server. Each openssl step must succeed
 * before the next runs, and the result is false at the first failure.
 */
#include "support/test_certificates.h"

#include "peers/http_client_peer_process.h"

namespace {

// Passed to -pkeyopt alongside -newkey ec, so every key made here is on the P-256 curve.
constexpr const char* kCurve = "ec_paramgen_curve:prime256v1";
constexpr const char* kDays = "2";

}  // namespace

bool MakeTestCa(const TempFolder& folder, const std::string& name, const std::string& commonName,
                std::string& caFile, std::string& caKeyFile) {
    const std::string openssl = peer::FindTool("openssl");
    // FindTool gives an empty path when openssl is not found. Returning here leaves the output
    // strings untouched.
    if (openssl.empty()) {
        return false;
    }
    caFile = folder / (name + ".pem");
    caKeyFile = folder / (name + ".key");
    // -x509 makes req write a self-signed certificate directly. -nodes leaves the key unencrypted,
    // so later signing needs no passphrase.
    return peer::Run({openssl,   "req",
                      "-x509",   "-newkey",
                      "ec",      "-pkeyopt",
                      kCurve,    "-nodes",
                      "-keyout", caKeyFile,
                      "-out",    caFile,
                      "-days",   kDays,
                      "-subj",   "/CN=" + commonName,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
}

bool MakeTestCertificate(const TempFolder& folder, const std::string& name,
                         const std::string& commonName, const std::string& extensions,
                         const std::string& caFile, const std::string& caKeyFile,
                         std::string& certFile, std::string& keyFile) {
    const std::string openssl = peer::FindTool("openssl");
    if (openssl.empty()) {
        return false;
    }
    certFile = folder / (name + ".pem");
    keyFile = folder / (name + ".key");
    const std::string request = folder / (name + ".csr");
    const std::string extensionFile = folder / (name + ".ext");
    // The extension lines go into a file because -extfile takes a path. It is written before
    // signing.
    WriteWholeFile(extensionFile, extensions);
    // Short-circuit: signing runs only when the key and request were made. -CAcreateserial creates
    // a serial file beside the CA when none exists.
    return peer::Run({openssl, "req", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout",
                      keyFile, "-out", request, "-subj", "/CN=" + commonName}) == 0 &&
           peer::Run({openssl, "x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKeyFile,
                      "-CAcreateserial", "-out", certFile, "-days", kDays, "-extfile",
                      extensionFile}) == 0;
}

bool MakeTestCertificates(const TempFolder& folder, std::string& caFile, std::string& certFile,
                          std::string& keyFile) {
    std::string caKeyFile;
    // caKeyFile is local: only the CA certificate path reaches the caller, and the key stays in
    // the folder as ca.key.
    return MakeTestCa(folder, "ca", "Sentinex Test CA", caFile, caKeyFile) &&
           MakeTestCertificate(folder, "server", "localhost",
                               "subjectAltName=DNS:localhost,IP:127.0.0.1\n", caFile, caKeyFile,
                               certFile, keyFile);
}
