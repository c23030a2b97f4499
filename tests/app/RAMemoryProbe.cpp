// Runs one RA exchange against the test RA server and prints the process's
// peak resident size, so that a test can bound what an answer costs in a
// process of its own, apart from the rest of the suite.
//   ra_memory_probe fetch|status ROUTE_JSON
// prints {"message":"...","usable":true|false,"before_kb":N,"peak_kb":N}.
#include "app/RAExchange.h"
#include "support/RAServer.h"

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // kilobytes on Linux
}

} // namespace

int main(int argc, char** argv) {
    using namespace qr;
    if (argc != 3 || (std::strcmp(argv[1], "fetch") != 0 && std::strcmp(argv[1], "status") != 0)) {
        std::fprintf(stderr, "usage: ra_memory_probe fetch|status ROUTE_JSON\n");
        return 2;
    }
    test::TempDir dir;
    test::RAServer server(dir);
    server.Configure(std::string(R"({"default": )") + argv[2] + "}");
    AppSettings settings;
    settings.InstallURL = Utf8ToUtf16(server.Url("/install"));
    settings.InstallStatusURL = Utf8ToUtf16(server.Url("/status"));
    THttpClient http;
    TRAExchange ra(http, settings, "UTF-8");
    const long before = PeakKb();
    std::string message;
    bool usable = false;
    try {
        if (std::strcmp(argv[1], "fetch") == 0) {
            const CertificateAnswer answer = ra.FetchCertificate(u"1");
            usable = answer.Usable;
            message = Utf16ToUtf8(answer.Message);
        } else {
            ra.ReportInstallStatus(u"1", 0);
        }
    } catch (const EHttpError& e) {
        message = e.what();
    }
    for (char& c : message) // kept printable as a JSON string
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = '\'';
    std::printf("{\"message\":\"%s\",\"usable\":%s,\"before_kb\":%ld,\"peak_kb\":%ld}\n",
                message.c_str(), usable ? "true" : "false", before, PeakKb());
    return 0;
}
