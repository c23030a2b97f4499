// Runs tests/ra/test_ra_server.py on 127.0.0.1 for one test and reads what it
// recorded.
#pragma once

#include "platform/Text.h"
#include "support/TestEnv.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <rapidjson/document.h>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qr::test {

// One request as the server logged it. The headers are a list of pairs, so their logged order and
// repeated names survive, and Header() returns the earliest match.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    ByteString body;

    // The value of the first header of that name (any case), if sent.
    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return std::nullopt;
    }
};

// The certificate and key (PEM files) of a server that speaks https.
struct TlsFiles {
    std::string cert;
    std::string key;
};

// Owns one server process from construction to destruction. The constructor returns only after the
// server has printed its port, so Url() works at once. Configure() replaces the answers file, and
// Requests() parses the whole log again on each call. Copying is off, since two owners would both
// stop one process.
class RAServer {
public:
    // `name` keeps the files of several servers in one folder apart.
    explicit RAServer(const TempDir& dir, const std::string& name = "ra",
                      std::optional<TlsFiles> tls = std::nullopt)
        : config_((dir.Path() / (name + "-config.json")).string()),
          log_((dir.Path() / (name + "-log.jsonl")).string()), scheme_(tls ? "https" : "http") {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        const std::string script = std::string(QR_TESTS_DIR) + "/ra/test_ra_server.py";
        std::vector<std::string> args = {"python3", script, "--config", config_, "--log", log_};
        if (tls)
            args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
        // execvp takes a null-terminated array of mutable pointers. These point into `args`, which
        // must not change before the exec.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execvp("python3", argv.data());
            // Reached only when the exec fails; _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // While this process held a write end, a server that died early would never show as end of
        // file below.
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            throw std::runtime_error("fork failed");
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // The port may arrive in pieces, such as "40" and then "123\n", so text is collected up to
        // the newline. The 15 seconds apply to each wait, not to the whole start.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
            char buf[64];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        // No output gives 0, which counts as a failed start.
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            // A constructor that throws gets no destructor call, so the process is ended here.
            Stop();
            throw std::runtime_error("the test RA server did not start");
        }
    }
    ~RAServer() { Stop(); }
    RAServer(const RAServer&) = delete;
    RAServer& operator=(const RAServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The answers, as the JSON configuration the server reads per request.
    void Configure(const std::string& json) const {
        // The temporary stream closes at the end of the statement, so the file is written out
        // before the caller sends a request.
        std::ofstream(config_, std::ios::binary | std::ios::trunc) << json;
    }

    std::vector<RecordedRequest> Requests() const {
        std::vector<RecordedRequest> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            rapidjson::Document d;
            d.Parse(line.c_str());
            // A line being written while it is read is not a request yet.
            if (d.HasParseError() || !d.IsObject())
                continue;
            RecordedRequest r;
            r.method = d["method"].GetString();
            r.path = d["path"].GetString();
            for (const auto& h : d["headers"].GetArray())
                r.headers.emplace_back(h[0].GetString(), h[1].GetString());
            // The log holds the body as hex, which lets any byte pass through a line of JSON.
            FromHex(d["body_hex"].GetString(), r.body);
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    // Waiting after the signal leaves no zombie, and resetting the ID makes a second call do
    // nothing.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    std::string config_;
    std::string log_;
    std::string scheme_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace qr::test
