#pragma once
// Who may reach the alarm endpoint and how: the <Intake> section of
// Settings/Hidden.xml and the status pages' own allow-list. Every setting is
// off by default, which leaves the endpoint open to any peer over plain HTTP.
//
//   <Intake>
//     <AllowedPeers>192.168.10.0/24 10.0.0.5</AllowedPeers>  only these peers connect
//     <MatchPeerAddress>1</MatchPeerAddress>  an alarm's Address must be its sender's
//     <Gateways>192.168.10.2</Gateways>       ... unless the sender is one of these
//     <Auth>digest</Auth>                     none (default), basic or digest
//     <AllowBasicOverHttp>0</AllowBasicOverHttp>
//     <TrustProxy>1</TrustProxy>              X-Forwarded-For names the client
//     <TlsCertificate>/etc/…/intake.pem</TlsCertificate>  the port speaks TLS only
//     <TlsKey>/etc/…/intake.key</TlsKey>
//     <TlsClientCa>/etc/…/devices-ca.pem</TlsClientCa>    clients need a certificate
//   </Intake>
//   <Metrics><AllowedPeers>10.0.0.9</AllowedPeers></Metrics>
//
// A plain value; GetIntakeOptions reads it on the caller's thread.

#include <string>

#include "net/address_list.h"

class CXmlCfg;

enum class IntakeAuthMode {
    kNone,    // every request passes unchecked
    kBasic,   // requests without credentials are challenged for Basic
    kDigest,  // requests without credentials are challenged for Digest
};

inline constexpr const char* kHiddenIntakeAllowedPeersPath = "$Hidden$$Intake$$AllowedPeers$";
inline constexpr const char* kHiddenIntakeMatchPeerPath = "$Hidden$$Intake$$MatchPeerAddress$";
inline constexpr const char* kHiddenIntakeGatewaysPath = "$Hidden$$Intake$$Gateways$";
inline constexpr const char* kHiddenIntakeAuthPath = "$Hidden$$Intake$$Auth$";
inline constexpr const char* kHiddenIntakeBasicOverHttpPath =
    "$Hidden$$Intake$$AllowBasicOverHttp$";
inline constexpr const char* kHiddenIntakeTrustProxyPath = "$Hidden$$Intake$$TrustProxy$";
inline constexpr const char* kHiddenIntakeTlsCertificatePath = "$Hidden$$Intake$$TlsCertificate$";
inline constexpr const char* kHiddenIntakeTlsKeyPath = "$Hidden$$Intake$$TlsKey$";
inline constexpr const char* kHiddenIntakeTlsClientCaPath = "$Hidden$$Intake$$TlsClientCa$";
inline constexpr const char* kHiddenMetricsAllowedPeersPath = "$Hidden$$Metrics$$AllowedPeers$";

struct CIntakeOptions {
    CAddressList allowedPeers;  // empty: every peer
    bool matchPeerAddress = false;
    CAddressList gateways;  // peers that may send alarms of any address
    IntakeAuthMode auth = IntakeAuthMode::kNone;
    bool allowBasicOverHttp = false;
    bool trustProxy = true;
    std::string tlsCertificate;  // empty: plain HTTP
    std::string tlsKey;          // empty: in the certificate's file
    std::string tlsClientCa;     // empty: no client certificate asked for
    CAddressList metricsPeers;   // empty: whoever may connect

    bool UsesTls() const { return !tlsCertificate.empty(); }
    // Basic credentials are taken only where they cannot be read on the way.
    bool BasicAllowed() const { return UsesTls() || allowBasicOverHttp; }
};

// Reads the options. False, with `error` naming the setting and its fault,
// when an address list or the Auth value cannot be read, or a key or client
// CA is named without a certificate (a certificate without a key has its key
// in its own file): settings that guard the endpoint are not taken in part.
[[nodiscard]] bool GetIntakeOptions(const CXmlCfg& hidden, CIntakeOptions& options,
                                    std::string& error);
// The Auth value's mode; false when it is none of "", "none", "basic",
// "digest" (blanks around and letter case do not count).
[[nodiscard]] bool ReadIntakeAuthMode(const std::string& text, IntakeAuthMode& mode);
