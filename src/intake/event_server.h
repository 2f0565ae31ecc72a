#pragma once
// CEventServer: the agent's HTTP endpoint. It owns the embedded HTTP server,
// keeps the table of request handlers and implements the one handler the
// agent has, OnEventAlarm at /event/alarm.cgi: alarm reports (JSON) are
// resolved through the mapper to one event per camera device key and handed
// to the publisher while it runs (mapped alarms taken while it does not are
// counted as not forwarded). Every report is answered with an XML result
// document: 200 for a body that parses as JSON, 400 otherwise.
//
// Access (intake_access.h): a request from a peer outside the page's allowed
// peers gets 403; an alarm request without valid device credentials, while
// they are asked for (intake_auth.h), gets 401 with the challenge, or 429
// while its address waits out its failed logins; with MatchPeerAddress, alarms that name another
// device than their sender are dropped (one WARN line per report) while the rest of the report is
// taken as usual.
//
// Text a device sent is logged escaped (one message, one line) and cut short,
// and one request writes a bounded number of lines, whatever its body holds.
// An alarm without a readable EventTime is sent with the time of receipt; a
// channel outside the 32-bit range matches no mapping.
//
// Threads: Start, RegisterHandler, UnregisterAll and the pointer setters
// belong to the owner's thread; Dispatch and the handlers run on the HTTP
// workers, several at a time. The owner stops the HTTP server before it
// clears the pointers or destroys what they point to.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "intake/intake_access.h"
#include "intake/intake_auth.h"
#include "net/http_server.h"

class CAlarmEventPublisher;
class CAlarmMapper;
class CTokenList;

// The parts of one request as a handler receives them.
struct CHttpRequest {
    sock::Socket socket = sock::kInvalidSocket;
    std::string clientAddress;  // the X-Forwarded-For client when the server trusts it
    std::string peerAddress;    // the connection's own peer; set while access rules apply
    int clientPort = 0;
    std::string header;
    std::string category;
    std::string script;
    std::string query;
    std::string body;
};

class CEventServer {
  public:
    using Handler = int (CEventServer::*)(const CHttpRequest& request,
                                          const CTokenList& parameters);

    static constexpr const char* kAlarmCategory = "event";
    static constexpr const char* kAlarmScript = "alarm.cgi";
    // One request logs at most this many lines about its members, then one
    // "... and N more" line.
    static constexpr size_t kRequestLogLineLimit = 5;
    // Events handed to the publisher at a time while a report is read.
    static constexpr size_t kPublishBatchEvents = 4096;
    // Names and values a device sent are logged up to this many bytes.
    static constexpr size_t kLoggedTextLimit = 64;

    CEventServer();
    // Empties the handler table and shuts the HTTP server down.
    virtual ~CEventServer();
    CEventServer(const CEventServer&) = delete;
    CEventServer& operator=(const CEventServer&) = delete;

    // Registers the alarm handler and starts the HTTP server on `port`. The
    // server's result is not reported: a port that cannot be bound is logged
    // and retried by the server itself.
    bool Start(uint16_t port);
    void RegisterHandler(const std::string& category, const std::string& script, Handler handler,
                         bool authRequired);
    // Requests that arrive afterwards find no handler and are closed unanswered.
    void UnregisterAll();

    // Where events go and how alarms are resolved; null switches them off.
    void SetPublisher(CAlarmEventPublisher* publisher) { publisher_ = publisher; }
    void SetMapper(CAlarmMapper* mapper) { mapper_ = mapper; }

    CHttpServer& GetHttpServer() { return httpServer_; }
    // Who may connect and post; the owner applies the settings.
    CIntakeAccess& GetAccess() { return access_; }
    // The credentials alarm requests must carry (any thread, any time):
    // `mode` kNone lets every request through unchecked.
    void ConfigureAuth(IntakeAuthMode mode, std::map<std::string, std::string> passwordsByLogin,
                       bool basicAllowed);
    const CIntakeAuthenticator& GetAuthenticator() const { return authenticator_; }

    // The HTTP server's handler for every registration (user data: this).
    static int Dispatch(sock::Socket socket, const std::string& clientAddress, uint16_t clientPort,
                        const std::string& header, const std::string& category,
                        const std::string& script, const std::string& query,
                        const std::string& body, void* userData);

    // Reads an alarm report and publishes its events; answers 200 or 400.
    int OnEventAlarm(const CHttpRequest& request, const CTokenList& parameters);
    // The page GET /metrics answers with (any thread).
    std::string RenderMetrics();
    // GET /metrics and GET /healthz (agent/metrics_page.cpp).
    int OnMetrics(const CHttpRequest& request, const CTokenList& parameters);
    int OnHealth(const CHttpRequest& request, const CTokenList& parameters);

  private:
    // True when `request` may go on; otherwise its 401 or 429 has been sent.
    bool CheckCredentials(const CHttpRequest& request);

    struct HandlerEntry {
        bool authRequired = false;
        Handler handler = nullptr;
    };

    CHttpServer httpServer_;
    CIntakeAccess access_;
    CIntakeAuthenticator authenticator_;
    std::atomic<bool> authRequired_{false};  // a mode other than kNone is configured
    std::mutex lock_;                        // guards handlers_
    std::map<std::string, std::map<std::string, HandlerEntry>> handlers_;
    std::atomic<CAlarmEventPublisher*> publisher_{nullptr};
    std::atomic<CAlarmMapper*> mapper_{nullptr};
};
