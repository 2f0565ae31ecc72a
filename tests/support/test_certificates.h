#pragma once
// Certificates for TLS tests, made with the openssl command (P-256 keys, two
// days valid) in a test's folder: CAs, a server certificate for "localhost"
// and 127.0.0.1, and certificates for clients. Each returns false when openssl
// is missing or fails.

#include <string>

#include "support/temp_folder.h"

// A test CA and a server certificate for "localhost" and 127.0.0.1 issued by
// it: ca.pem (with ca.key), server.pem and server.key in `folder`.
bool MakeTestCertificates(const TempFolder& folder, std::string& caFile, std::string& certFile,
                          std::string& keyFile);

// A CA of its own, with the subject "CN=<commonName>": <name>.pem and
// <name>.key in `folder`.
bool MakeTestCa(const TempFolder& folder, const std::string& name, const std::string& commonName,
                std::string& caFile, std::string& caKeyFile);

// A certificate with the subject "CN=<commonName>" issued by the CA in
// `caFile`/`caKeyFile`: <name>.pem and <name>.key in `folder`. `extensions`
// are openssl x509 extension lines, e.g. "subjectAltName=DNS:localhost\n" for
// a server or "extendedKeyUsage=clientAuth\n" for a client.
bool MakeTestCertificate(const TempFolder& folder, const std::string& name,
                         const std::string& commonName, const std::string& extensions,
                         const std::string& caFile, const std::string& caKeyFile,
                         std::string& certFile, std::string& keyFile);
