#pragma once
// CUrlFormatter takes a URL apart (scheme, user, password, host, port, path,
// ordered query parameters) and builds one from those parts. Parts are decoded
// when read and encoded when written, with form-style percent-encoding over
// UTF-8 (or over the ANSI bytes as they are, when UTF-8 is switched off).
//
// A short-lived local object: one per URL, used by one thread. Getters return
// copies; setters store the text unchanged.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encodes every byte except ASCII letters, digits and "-_.~"; a space
// becomes "+", other bytes "%xx" in lower-case hex.
std::string UrlEncode(std::string_view bytes);
// Reverses UrlEncode ("+" → space, "%xx" in either case). A "%" not followed by
// two characters is kept as it is.
std::string UrlDecode(std::string_view text);

// Percent-encodes every byte except ASCII letters, digits and "-_.~" as "%XX"
// (a space too), so the text is one query value whatever it holds.
std::string PercentEncode(std::string_view bytes);
// `host` as a URL or a Host header writes it: an IPv6 address (a host with a
// ":") in brackets, any other host as it is.
std::string UrlHost(const std::string& host);

// Why `url` cannot name an event server, in a few words; empty when it can:
// the scheme http or https (any letter case), "://", a host (a name of
// letters, digits, "-", "_" and ".", or an address, IPv6 in brackets) and no
// port or a port from 1 to 65535. A path, query and account may follow.
std::string CheckServerUrl(const std::string& url);

class CUrlFormatter {
  public:
    static constexpr int kHttpPort = 80;
    static constexpr int kHttpsPort = 443;

    CUrlFormatter() = default;
    virtual ~CUrlFormatter() = default;

    // Clears the parameters, then parses `url` into the parts (other parts are
    // only overwritten where the text has them). An empty text does nothing.
    // A host in brackets ("http://[fd00::5]:8080/") is an IPv6 address; the
    // host part holds it without the brackets.
    virtual void SetUrl(const std::string& url);
    // The URL built from the parts; only parameters give a bare query string.
    // An IPv6 host is written in brackets.
    virtual std::string GetUrl() const;
    // "name=value" pairs, encoded, joined by "&" in list order.
    virtual std::string GetQueryString() const;

    virtual std::string GetScheme() const { return scheme_; }
    virtual void SetScheme(const std::string& scheme) { scheme_ = scheme; }
    virtual std::string GetUser() const { return user_; }
    virtual void SetUser(const std::string& user) { user_ = user; }
    virtual std::string GetPassword() const { return password_; }
    virtual void SetPassword(const std::string& password) { password_ = password; }
    virtual std::string GetHost() const { return host_; }
    virtual void SetHost(const std::string& host) { host_ = host; }
    virtual int GetPort() const { return port_; }
    virtual void SetPort(int port) { port_ = port; }
    virtual std::string GetPath() const { return path_; }
    virtual void SetPath(const std::string& path) { path_ = path; }

    // A new name is appended; an existing one keeps its place and takes the value.
    virtual void SetParameter(const std::string& name, const std::string& value);
    virtual void RemoveParameter(const std::string& name);
    virtual void ClearParameters();
    virtual int GetParameterCount() const { return static_cast<int>(parameters_.size()); }
    // The value of `name`, empty when absent.
    std::string GetParameter(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& GetParameters() const {
        return parameters_;
    }

    // 443 after parsing an "https" URL, else 80.
    virtual int GetDefaultPort() const { return secure_ ? kHttpsPort : kHttpPort; }
    bool IsSecure() const { return secure_; }
    void SetUtf8(bool utf8) { utf8_ = utf8; }

  private:
    std::string Encode(const std::string& text) const;
    std::string Decode(std::string_view text) const;

    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    int port_ = 0;
    bool secure_ = false;
    std::string path_;
    std::map<std::string, int> parameterIndex_;  // name → position in parameters_
    std::vector<std::pair<std::string, std::string>> parameters_;
    bool utf8_ = true;
};
