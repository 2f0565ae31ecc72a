#pragma once
// CSingleInstance keeps one agent per executable name and user. The first
// launch takes the lock and listens on a Unix-domain socket in the user's
// runtime folder; a later launch finds the lock taken, sends "Open" to the
// running agent through the socket and reports that it must end. A control
// command sends "Reload" the same way to make the agent re-read its settings.
//
// Only processes of the same user (or root) may send commands (the peer's
// credentials are checked). The handlers run on the listener's own thread.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class CSingleInstance {
  public:
    static constexpr const char* kOpenCommand = "Open";
    static constexpr const char* kReloadCommand = "Reload";

    // `name` is the executable name; `runtimeFolder` the folder of the lock and
    // the socket (empty: $XDG_RUNTIME_DIR, else a private folder under /tmp).
    explicit CSingleInstance(std::string name, std::string runtimeFolder = {});
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // True when this process is now the only instance and listens for
    // hand-overs. False when another instance holds the lock: it has then been
    // sent "Open" (when it could be reached) and this process should end.
    bool Acquire();
    // Called for every "Open" a later launch sends. Set before Acquire.
    void SetOpenHandler(std::function<void()> handler) { openHandler_ = std::move(handler); }
    // Called for every "Reload". Set before Acquire.
    void SetReloadHandler(std::function<void()> handler) { reloadHandler_ = std::move(handler); }
    // Stops listening and gives up the lock.
    void Release();

    const std::string& GetSocketPath() const { return socketPath_; }

    // Sends `command` to the agent listening on `socketPath` and waits (about
    // two seconds at most) until it has taken it. False when no agent listens
    // there.
    static bool SendCommand(const std::string& socketPath, const std::string& command);
    // The socket path an agent named `name` of this user listens on, for a
    // runtime folder as the constructor takes it.
    static std::string SocketPathFor(const std::string& name,
                                     const std::string& runtimeFolder = {});

  private:
    bool PrepareFolder();
    void Listen();
    void SendOpen() const;

    std::string name_;
    std::string folder_;
    std::string socketPath_;
    std::string lockPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // the listener leaves when the pipe is written
    std::thread listener_;
    std::function<void()> openHandler_;
    std::function<void()> reloadHandler_;
};
