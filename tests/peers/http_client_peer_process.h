#pragma once
// Helpers for the client's tests against real peers: finding a tool, running a
// command to its end, and a peer process whose first output line is read and
// which is ended by its pid when the test is done.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peer {

// Full path of `tool` on PATH, empty when it is not installed.
inline std::string FindTool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + tool;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

inline std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a command to its end (at most `limit`) with its output discarded.
// Returns its exit code, -1 when it could not run or did not end in time.
inline int Run(std::vector<std::string> args,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = Argv(args);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A long-running peer. Its standard output is a pipe; the destructor ends the
// process by its pid (SIGTERM, then SIGKILL) and reaps it.
class Process {
  public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(std::vector<std::string> args) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        // Peers report closed connections on stderr; the tests check results instead.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv = Argv(args);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        output_ = pipeFds[0];
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    // The first line the peer prints, empty when none comes within `limit`.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{output_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char c = 0;
            if (read(output_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return "";
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (output_ >= 0)
            close(output_);
        output_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// A python3 http.server peer for the HTTP client, optionally behind TLS.
// Every POST is answered with a JSON echo {"path", "auth", "body"}: with a
// Content-Length, or chunked in 7-byte chunks when the path starts with
// /chunked (one write per chunk; all chunks in one write under /chunked-whole). Paths under
// /digest/md5 and /digest/sha-256 require HTTP Digest (checked with hashlib) for the user "admin"
// with the password "secret".
inline const char* kEchoServerScript = R"PY(
import hashlib, http.server, json, re, secrets, socket, ssl, sys, time

issued = set()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, payload, chunked=False, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            pieces = []
            for i in range(0, len(payload), 7):
                part = payload[i:i + 7]
                pieces.append(b"%x;ext=1\r\n" % len(part) + part + b"\r\n")
            pieces.append(b"0\r\nX-Trailer: done\r\n\r\n")
            if self.path.startswith("/chunked-whole"):
                self.wfile.write(b"".join(pieces))  # one write: one TLS record
            else:
                for piece in pieces:
                    self.wfile.write(piece)
        else:
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    def digest_ok(self, algorithm, body):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        values = {}
        for match in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', auth):
            values[match.group(1)] = match.group(2) if match.group(2) is not None else match.group(3)
        if values.get("nonce") not in issued:
            return False
        h = hashlib.sha256 if algorithm == "sha-256" else hashlib.md5
        hx = lambda text: h(text.encode()).hexdigest()
        ha1 = hx("%s:%s:%s" % (values["username"], values["realm"], "secret"))
        ha2 = hx("POST:%s" % values["uri"])
        expected = hx(":".join([ha1, values["nonce"], values["nc"], values["cnonce"],
                                values["qop"], ha2]))
        return values["username"] == "admin" and values.get("response") == expected

    def endless(self, kind):
        # An answer that never ends, until the client goes (or 20 s pass).
        stop = time.monotonic() + 20
        head = {"header": b"HTTP/1.1 200 OK\r\n",
                "length": b"HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n",
                "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}[kind]
        piece = {"header": b"X-Fill: " + b"x" * 1000 + b"\r\n",
                 "length": b"x" * 16384,
                 "chunked": b"4000\r\n" + b"x" * 16384 + b"\r\n"}[kind]
        try:
            self.wfile.write(head)
            while time.monotonic() < stop:
                self.wfile.write(piece)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        fields = {"path": self.path, "auth": self.headers.get("Authorization", ""),
                  "body": body.decode("utf-8", "replace")}
        if self.path.startswith("/host"):
            fields["host"] = self.headers.get("Host", "")
        echo = json.dumps(fields).encode()
        if self.path.startswith("/endless/"):
            self.endless(self.path.split("/")[2])
            return
        if self.path.startswith("/digest/") or self.path.startswith("/digest-last/"):
            algorithm = self.path.split("/")[2]
            if not self.digest_ok(algorithm, body):
                nonce = secrets.token_hex(16)
                issued.add(nonce)
                name = "SHA-256" if algorithm == "sha-256" else "MD5"
                if self.path.startswith("/digest-last/"):
                    # Parameters in another order, algorithm last and unquoted
                    # values where the grammar allows them.
                    challenge = 'Digest realm="peer", nonce="%s", qop=auth, opaque="1", algorithm=%s' % (nonce, name)
                else:
                    challenge = 'Digest algorithm=%s, realm="peer", qop="auth", nonce="%s", opaque="1"' % (name, nonce)
                self.reply(401, b"denied", extra=[("WWW-Authenticate", challenge)])
                return
        self.reply(200, echo, chunked=self.path.startswith("/chunked"))

class Server6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

if len(sys.argv) == 2 and sys.argv[1] == "ipv6":
    server = Server6(("::1", 0), Handler)
else:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) == 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace peer
