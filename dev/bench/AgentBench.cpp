// bench-agent: whole GENERATE runs of the agent executable, with its console
// front end, on a SoftHSMv2 token against the test RA in RA mode.
//
// The agent's own time per run is its wall time (fork to exit) minus the time
// inside Cryptoki and minus the time waiting for the RA. Cryptoki time comes
// from our timing module (TimingModule.cpp), named as the agent's token module
// and forwarding to SoftHSM. RA time is the time inside curl_easy_perform,
// taken by a preloaded shim (CurlTiming.cpp): the whole exchange as the agent
// waits for it (connection, the RA's own work, the answer), with nothing
// added to the product. The answers (reader item, PIN) are in the agent's
// standard input before it starts, so no run waits for a user.
//
// Beside it: the time from process start to the reader list (the reader
// dialog's caption on standard error), the agent loading the real SoftHSM
// module itself, against `pkcs11-tool -L` on the same token store.
//
// And what a user waits for at the desktop: the time from process start to
// the reader dialog being mapped on an Xvfb of the benchmark's own, the agent
// with its Qt windows on the same SoftHSM token, against a bare Qt Widgets
// program that shows one dialog (bench-bare-dialog). The two run in turn, so
// a machine that others load slows both alike, and the ratio is taken pair by
// pair; a bare dialog without any text runs beside them for reference.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kLabel = "qr-bench-agent";
// The PIN of a token that lives only in the benchmark's temporary folder; it
// reaches the agent on its standard input.
constexpr const char* kPin = "4711";
constexpr const char* kCaption = "Wybierz czytnik kart";
constexpr const char* kStatusCaption = "Quorvel Riza - Proszę czekać";
// Key size the timing module reports, so that key generation (inside
// Cryptoki, subtracted anyway) does not swamp the figures with its spread.
constexpr const char* kKeyBits = "1024";
constexpr int kTimeoutMs = 120000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process whose standard output and error come through one pipe and
// whose standard input holds `input` and then ends.
class Child {
public:
    Child(const std::vector<std::string>& args, const EnvChanges& changes,
          const std::string& input) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (changes.count(entry.substr(0, entry.find('='))) == 0)
                env.push_back(entry);
        }
        for (const auto& [name, value] : changes)
            if (value)
                env.push_back(name + "=" + *value);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        // The answers fit in the pipe: written before the child starts.
        if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot fill the standard input");
        close(in[1]);
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[0]);
            close(out[0]);
            close(out[1]);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        fd_ = out[0];
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
    }
    ~Child() {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, and when it was read; nullopt at the end or
    // after the time-out.
    std::optional<std::string> ReadLine(Clock::time_point* when = nullptr) {
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (when != nullptr)
                    *when = lastRead_;
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kTimeoutMs) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            lastRead_ = Clock::now();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads the rest, waits for the end; the exit status (-1 on a signal).
    int Wait(std::string* rest = nullptr) {
        while (auto line = ReadLine())
            if (rest != nullptr)
                *rest += *line + "\n";
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        end_ = Clock::now();
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Clock::time_point Start() const { return start_; }
    Clock::time_point End() const { return end_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    Clock::time_point start_, end_, lastRead_;
};

// Sums column `column` of a file of numbers, one record a line.
double SumColumnMs(const fs::path& file, int column) {
    std::ifstream in(file);
    std::string line;
    double sum = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long value = 0;
        for (int i = 0; i <= column; ++i)
            fields >> value;
        sum += static_cast<double>(value) / 1e6;
    }
    return sum;
}

// Watches the top-level windows of an X display being mapped.
class TMapWatch {
public:
    explicit TMapWatch(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0)
            throw std::runtime_error("cannot connect to the display " + display);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &mask);
        utf8String_ = Atom("UTF8_STRING");
        netWmName_ = Atom("_NET_WM_NAME");
    }
    ~TMapWatch() { xcb_disconnect(connection_); }
    TMapWatch(const TMapWatch&) = delete;
    TMapWatch& operator=(const TMapWatch&) = delete;

    // Forgets what was mapped before: the events of an ended run.
    void Drain() {
        Sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
            std::free(event);
    }

    // When windows titled `first` (if not empty) and `last` were mapped,
    // waiting for `last`; nullopt after the time-out.
    std::optional<Clock::time_point> WaitForMap(const std::string& last,
                                                std::optional<Clock::time_point>* firstAt = nullptr,
                                                const std::string& first = "") {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const auto when = Clock::now();
                std::string title;
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
                    title = Title(reinterpret_cast<xcb_map_notify_event_t*>(event)->window);
                std::free(event);
                if (!first.empty() && title == first && firstAt != nullptr && !*firstAt)
                    *firstAt = when;
                if (title == last)
                    return when;
            }
            if (xcb_connection_has_error(connection_) != 0)
                return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }

private:
    // A round trip: every event the server sent before it has arrived.
    void Sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        xcb_atom_t atom = XCB_ATOM_NONE;
        if (reply != nullptr)
            atom = reply->atom;
        std::free(reply);
        return atom;
    }

    std::string Title(xcb_window_t window) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, netWmName_, utf8String_, 0, 256),
            nullptr);
        std::string title;
        if (reply != nullptr)
            title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return title;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t utf8String_ = XCB_ATOM_NONE;
    xcb_atom_t netWmName_ = XCB_ATOM_NONE;
};

struct TSpread {
    double Median, Min, Max;
};

TSpread Spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {Median(v), v.front(), v.back()};
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "bench-agent: %s\n", why.c_str());
    return 1;
}

// Start to the reader dialog mapped on an Xvfb of our own: the agent in its
// Qt windows, the bare dialog with text and the empty one, in turn.
int WindowedStart(const std::string& agent, const std::string& plainConfig) {
    int rounds = 20;
    if (const char* n = std::getenv("QR_BENCH_WINDOW_RUNS"))
        rounds = std::max(1, std::atoi(n));
    // Xvfb picks a free display and writes its number on the descriptor.
    Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, {},
               "");
    std::string display;
    while (auto line = xvfb.ReadLine())
        if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
            display = ":" + *line;
            break;
        }
    if (display.empty())
        return Fail("Xvfb did not start");
    TMapWatch watch(display);
    const EnvChanges windowed = {{"DISPLAY", display},
                                 {"XDG_CONFIG_DIRS", plainConfig},
                                 {"QR_UI", std::nullopt},
                                 {"QT_QPA_PLATFORM", std::nullopt},
                                 {"LD_PRELOAD", std::nullopt}};
    // Each program is ended (by the Child's destructor) once the dialog is
    // mapped; the first round warms the caches and is not counted.
    std::vector<double> agentMs, statusMs, bareMs, emptyMs, ratio, emptyRatio;
    for (int i = -1; i < rounds; ++i) {
        double a = 0, b = 0, e = 0;
        {
            watch.Drain();
            Child run(
                {agent, "vdn://GENERATE%7C%2FCN%3DBench%7Cwindows-" + std::to_string(i) + "/"},
                windowed, "");
            std::optional<Clock::time_point> status;
            const auto mapped = watch.WaitForMap(kCaption, &status, kStatusCaption);
            if (!mapped || !status)
                return Fail("the agent mapped no status window and reader dialog on " + display);
            a = Ms(*mapped - run.Start());
            if (i >= 0)
                statusMs.push_back(Ms(*status - run.Start()));
        }
        for (const bool empty : {false, true}) {
            watch.Drain();
            std::vector<std::string> args = {QR_BARE_DIALOG};
            if (empty)
                args.emplace_back("--empty");
            Child run(args, windowed, "");
            const auto mapped = watch.WaitForMap(kCaption);
            if (!mapped)
                return Fail("the bare dialog was not mapped on " + display);
            (empty ? e : b) = Ms(*mapped - run.Start());
        }
        if (i >= 0) {
            agentMs.push_back(a);
            bareMs.push_back(b);
            emptyMs.push_back(e);
            ratio.push_back(a / b);
            emptyRatio.push_back(a / e);
        }
    }
    const auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
        const TSpread s = Spread(v);
        std::printf("  %-44s median %7.2f%s  min %7.2f  max %7.2f\n", what, s.Median, unit, s.Min,
                    s.Max);
    };
    std::printf("start to reader dialog mapped on Xvfb, Qt windows, SoftHSMv2; %d rounds, "
                "each the agent, the bare dialog and the empty one in turn:\n",
                rounds);
    show("agent, reader dialog (ms)", agentMs, "");
    show("agent, status window (ms)", statusMs, "");
    show("bare Qt dialog with text (ms)", bareMs, "");
    show("bare Qt dialog, empty (ms)", emptyMs, "");
    show("agent / bare dialog, pair by pair", ratio, "x");
    show("agent / empty dialog, pair by pair", emptyRatio, "x");
    const double median = Spread(ratio).Median;
    std::printf("start to reader dialog: ratio to the bare dialog %.2f (target at most 1.2)%s\n",
                median, median <= 1.2 ? "" : "  MISSED");
    return 0;
}

} // namespace

int main() {
    int runs = 10;
    if (const char* n = std::getenv("QR_BENCH_RUNS"))
        runs = std::max(1, std::atoi(n));
    char tmpl[] = "/tmp/qr-bench-agent-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return Fail("no temporary folder");
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    fs::create_directory(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    {
        // softhsm2-util takes the PINs only as arguments; this token dies
        // with the benchmark.
        Child init({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--pin", kPin,
                    "--so-pin", "5678"},
                   {}, "");
        std::string out;
        if (init.Wait(&out) != 0)
            return Fail("softhsm2-util: " + out);
    }

    Child ra({"python3", QR_RA_SERVER, "--ra", (dir / "ra").string()}, {}, "");
    ra.ReadLine();
    const std::string base = ra.ReadLine().value_or("");
    if (base.rfind("http://", 0) != 0)
        return Fail("the test RA did not start");

    // Two settings folders: the agent on the timing module, and on SoftHSM.
    const auto settings = [&](const std::string& name, const std::string& module) {
        fs::create_directories(dir / name / "VELDANORIX");
        std::ofstream(dir / name / "VELDANORIX" / "veldan.ini")
            << "[CONFIG]\nURL_REQUEST=" << base << "ra/request\nURL_INSTALL=" << base
            << "ra/install\nURL_INSTALL_STATUS=" << base << "ra/status\nPKCS11_MODULE=" << module
            << "\n";
        return (dir / name).string();
    };
    const std::string timedConfig = settings("timed", QR_BENCH_TIMING_MODULE);
    const std::string plainConfig = settings("plain", kSoftHSM);
    // Another build of the agent, to compare before and after a change.
    const char* otherAgent = std::getenv("QR_BENCH_AGENT");
    const std::string agent = otherAgent != nullptr ? otherAgent : QR_AGENT;
    const EnvChanges plainEnv = {
        {"XDG_CONFIG_DIRS", plainConfig}, {"QR_UI", "console"}, {"LD_PRELOAD", std::nullopt}};

    // Start to the reader list; the dialog is then closed ("q"), so the
    // agent posts the cancel code and ends. The first run also tells which
    // item is the token's, and is not counted (cold caches).
    std::string item;
    std::vector<double> listMs, toolMs, startMs;
    for (int i = -1; i < runs; ++i) {
        Child run({agent, "vdn://GENERATE%7C%2FCN%3DBench%7Clist-" + std::to_string(i) + "/"},
                  plainEnv, "q\n");
        std::optional<Clock::time_point> caption;
        Clock::time_point when;
        while (auto line = run.ReadLine(&when)) {
            if (*line == kCaption && !caption)
                caption = when;
            if (line->find(std::string("Token:") + kLabel + " [token]") != std::string::npos)
                item = line->substr(0, line->find('.'));
        }
        if (run.Wait() != 0 || !caption || item.empty())
            return Fail("the agent showed no reader list with the token " + std::string(kLabel));
        Child tool({"pkcs11-tool", "--module", kSoftHSM, "-L"}, {}, "");
        std::string out;
        if (tool.Wait(&out) != 0 || out.find(kLabel) == std::string::npos)
            return Fail("pkcs11-tool -L did not list the token: " + out);
        // The agent with an operation word it does not know: it starts,
        // reads its settings and the link, and ends. What start-up alone costs.
        Child idle({agent, "vdn://NONE|x|1/"}, plainEnv, "");
        if (idle.Wait() != 0)
            return Fail("the agent did not end after an unknown operation");
        if (i >= 0) {
            listMs.push_back(Ms(*caption - run.Start()));
            toolMs.push_back(Ms(tool.End() - tool.Start()));
            startMs.push_back(Ms(idle.End() - idle.Start()));
        }
    }

    std::printf("bench-agent: GENERATE through the agent's console front end, SoftHSMv2 "
                "(%s-bit keys), the test RA; %d runs\n",
                kKeyBits, runs);
    std::printf("%4s %9s %14s %8s %11s %8s %8s\n", "run", "wall ms", "Cryptoki ms", "calls",
                "mod.load ms", "RA ms", "own ms");
    std::vector<double> own, ownNoLoad;
    for (int i = 0; i < runs; ++i) {
        const fs::path cryptoki = dir / ("cryptoki-" + std::to_string(i));
        const fs::path curl = dir / ("curl-" + std::to_string(i));
        const std::string id = "bench-" + std::to_string(i);
        Child run({agent, "vdn://GENERATE%7C%2FC%3DPL%2FCN%3DBench%7C" + id + "/"},
                  {{"XDG_CONFIG_DIRS", timedConfig},
                   {"QR_UI", "console"},
                   {"QR_BENCH_REAL_MODULE", kSoftHSM},
                   {"QR_BENCH_MAX_RSA_BITS", kKeyBits},
                   {"QR_BENCH_CRYPTOKI_FILE", cryptoki.string()},
                   {"QR_BENCH_CURL_FILE", curl.string()},
                   {"LD_PRELOAD", QR_BENCH_CURL_SHIM}},
                  item + "\n" + kPin + "\n");
        std::string out;
        if (run.Wait(&out) != 0 || out.find("Zapis wniosku...") == std::string::npos)
            return Fail("GENERATE run " + id + " did not reach the RA:\n" + out);
        if (!fs::exists(cryptoki) || !fs::exists(curl))
            return Fail("run " + id + " left no timing (module not finalised, or no post)");
        const double wall = Ms(run.End() - run.Start());
        const double inside = SumColumnMs(cryptoki, 0);
        const double calls = SumColumnMs(cryptoki, 1) * 1e6;
        const double load = SumColumnMs(cryptoki, 2);
        const double waiting = SumColumnMs(curl, 0);
        own.push_back(wall - inside - waiting);
        ownNoLoad.push_back(own.back() - load);
        std::printf("%4d %9.2f %14.2f %8.0f %11.2f %8.2f %8.2f\n", i, wall, inside, calls, load,
                    waiting, own.back());
    }

    // Every run must have reached the RA as a success with a request that
    // verifies, or the figures measure something else.
    std::ifstream log(dir / "ra" / "ra-log.jsonl");
    std::string line;
    int good = 0;
    while (std::getline(log, line))
        if (line.find("\"identifier\": \"bench-") != std::string::npos &&
            line.find("\"error\": \"0\"") != std::string::npos &&
            line.find("\"verified\": true") != std::string::npos)
            ++good;
    if (good != runs)
        return Fail("the RA received " + std::to_string(good) + " good requests of " +
                    std::to_string(runs));

    const double ownMedian = Median(own);
    std::printf("agent's own time per GENERATE: median %.2f ms, best %.2f ms (target below 10 "
                "ms)%s\n",
                ownMedian, *std::min_element(own.begin(), own.end()),
                ownMedian < 10 ? "" : "  MISSED");
    std::printf("  of which loading SoftHSM's library (not a Cryptoki call): median %.2f ms; "
                "without it %.2f ms\n",
                ownMedian - Median(ownNoLoad), Median(ownNoLoad));
    std::printf("  start-up alone (a link with an unknown operation, nothing else done): median "
                "%.2f ms\n",
                Median(startMs));
    const double ratio = Median(listMs) / Median(toolMs);
    std::printf("start to reader list: agent %.2f ms, pkcs11-tool -L %.2f ms (medians): ratio "
                "%.2f (target at most 1.2)%s\n",
                Median(listMs), Median(toolMs), ratio, ratio <= 1.2 ? "" : "  MISSED");
    std::fflush(stdout);
    return WindowedStart(agent, plainConfig);
}
