/*
 * Reads the intake and metrics access settings from the hidden configuration, all or nothing.
 * GetIntakeOptions fills a local CIntakeOptions in order: the three address lists, then the Auth
 * mode, the switches and the TLS file names. It copies the result to the caller only after every
 * check has passed, so on failure `error` names one setting and the caller's options are
 * unchanged.
 */
#include "config/intake_options.h"

#include <cstdlib>

#include "config/xml_cfg.h"
#include "foundation/string_util.h"

namespace {

// A switch is on when its element holds a non-zero number.
bool LookupSwitch(const CXmlCfg& hidden, const char* path, bool otherwise) {
    std::string text;
    if (!hidden.Lookup(path, text)) {
        return otherwise;
    }
    const char* start = text.c_str();
    char* end = nullptr;
    const long long number = std::strtoll(start, &end, 10);
    // strtoll skips leading blanks and stops at the first non-digit, so "1x" and " -3" are on, "0"
    // is off, and "x" or an empty text gives `otherwise`.
    return end == start ? otherwise : number != 0;
}

bool LookupList(const CXmlCfg& hidden, const char* path, const char* name, CAddressList& list,
                std::string& error) {
    std::string entry;
    // The error text quotes `entry` as Parse left it, escaped for the log.
    if (!list.Parse(hidden.Lookup(path), entry)) {
        error = std::string(name) + ": \"" + EscapeForLog(entry) +
                "\" is not an IPv4 or IPv6 address or range";
        return false;
    }
    return true;
}

}  // namespace

bool ReadIntakeAuthMode(const std::string& text, IntakeAuthMode& mode) {
    const std::string value = TrimString(text);
    // An all-blank text trims to empty and selects kNone, the same as a missing element.
    if (value.empty() || EqualsNoCase(value, "none")) {
        mode = IntakeAuthMode::kNone;
    } else if (EqualsNoCase(value, "basic")) {
        mode = IntakeAuthMode::kBasic;
    } else if (EqualsNoCase(value, "digest")) {
        mode = IntakeAuthMode::kDigest;
    } else {
        return false;
    }
    return true;
}

bool GetIntakeOptions(const CXmlCfg& hidden, CIntakeOptions& options, std::string& error) {
    CIntakeOptions read;
    // The checks short-circuit, so the first unreadable list stops the read and only that list is
    // named in `error`.
    if (!LookupList(hidden, kHiddenIntakeAllowedPeersPath, "Intake/AllowedPeers", read.allowedPeers,
                    error) ||
        !LookupList(hidden, kHiddenIntakeGatewaysPath, "Intake/Gateways", read.gateways, error) ||
        !LookupList(hidden, kHiddenMetricsAllowedPeersPath, "Metrics/AllowedPeers",
                    read.metricsPeers, error)) {
        return false;
    }
    const std::string auth = hidden.Lookup(kHiddenIntakeAuthPath);
    if (!ReadIntakeAuthMode(auth, read.auth)) {
        error = "Intake/Auth: \"" + EscapeForLog(auth) + "\" is not none, basic or digest";
        return false;
    }
    read.matchPeerAddress = LookupSwitch(hidden, kHiddenIntakeMatchPeerPath, false);
    read.allowBasicOverHttp = LookupSwitch(hidden, kHiddenIntakeBasicOverHttpPath, false);
    // TrustProxy is the one switch that is on when its element is missing or not a number.
    read.trustProxy = LookupSwitch(hidden, kHiddenIntakeTrustProxyPath, true);
    read.tlsCertificate = TrimString(hidden.Lookup(kHiddenIntakeTlsCertificatePath));
    read.tlsKey = TrimString(hidden.Lookup(kHiddenIntakeTlsKeyPath));
    read.tlsClientCa = TrimString(hidden.Lookup(kHiddenIntakeTlsClientCaPath));
    // The key may be in the certificate's file; nothing else goes without it.
    if (read.tlsCertificate.empty() && (!read.tlsKey.empty() || !read.tlsClientCa.empty())) {
        // With no certificate, a key set reports Intake/TlsKey even if a client CA is also set;
        // only a client CA set reports Intake/TlsClientCa.
        error = std::string(read.tlsKey.empty() ? "Intake/TlsClientCa" : "Intake/TlsKey") +
                " needs Intake/TlsCertificate";
        return false;
    }
    options = std::move(read);
    return true;
}
