// qr-test-root-store add|remove PEMFILE: puts the first certificate of a PEM
// file into the current user's root store, or takes it out; for tests that
// run on the Linux side of wine and need a Windows program to trust their CA.
#include "support/WinRootStore.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
        std::fputs("usage: qr-test-root-store add|remove PEMFILE\n", stderr);
        return 2;
    }
    try {
        const auto der = qr::test::CertificateDer(argv[2]);
        if (std::string(argv[1]) == "add")
            qr::test::RootStore().Add(der);
        else if (!qr::test::RootStore().Remove(der))
            throw std::runtime_error("the CA is not in the store");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
