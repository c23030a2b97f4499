// The agent's GENERATE on opencryptoki's soft token, a module that, unlike
// SoftHSMv2, makes private keys readable unless the template says otherwise.
// Runs under tests/app/with-opencryptoki.sh, which starts the token in a
// private namespace and names it in QR_OCK_MODULE, QR_OCK_LABEL, QR_OCK_PIN.
#include "pkcs11/Cryptoki.h"
#include "support/Process.h"
#include "support/RAServer.h"
#include "support/TestEnv.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <string>
#include <vector>

namespace {

using namespace qr::test;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined. Callers therefore treat unset and empty alike.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// What a logged-in user of the token can learn about the private key with
// the given ID, asked through Cryptoki directly.
struct PrivateKeyView {
    // The defaults are the values the test must reject: no key, not sensitive, extractable,
    // exponent readable. A view that was not filled in because a step failed cannot pass by
    // accident.
    int keys = 0;
    CK_BBOOL sensitive = CK_FALSE;
    CK_BBOOL extractable = CK_TRUE;
    CK_RV exponentRead = CKR_OK;
    CK_ULONG exponentLength = 0;
};

// Loads the module into the test process, logs in to the token with this label and records what it
// says about the key. Problems are noted with EXPECT or ADD_FAILURE because ASSERT needs a
// function that returns void.
PrivateKeyView ViewPrivateKey(const std::string& module, const std::string& label,
                              const std::string& pin, const std::string& id) {
    PrivateKeyView view;
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        ADD_FAILURE() << "cannot load " << module;
        return view;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    EXPECT_EQ(getList(&f), CKR_OK);
    // The agent ran as a separate process, so its Cryptoki state is not shared and this process
    // has to initialise the library itself.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Goes in as the capacity of `slots` and comes back as the number of slots reported. CK_TRUE
    // limits the list to slots with a token present.
    CK_ULONG count = 16;
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    for (CK_ULONG i = 0; i < count && session == CK_INVALID_HANDLE; ++i) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        // Cryptoki labels are fixed-width fields padded with blanks and have no terminating zero,
        // so the length must be given.
        const std::string tokenLabel(reinterpret_cast<const char*>(info.label), sizeof info.label);
        // The blank after the label makes this more than a prefix test: "ock" matches "ock   " but
        // not "ock2  ".
        if (tokenLabel.rfind(label + " ", 0) == 0) {
            EXPECT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session),
                      CKR_OK);
        }
    }
    if (session != CK_INVALID_HANDLE) {
        std::string p = pin;
        // The login must come before the search, because private objects are hidden from a session
        // without a logged-in user.
        EXPECT_EQ(
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()), p.size()),
            CKR_OK);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        std::string keyId = id;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, keyId.data(), keyId.size()}};
        EXPECT_EQ(f->C_FindObjectsInit(session, find, 2), CKR_OK);
        CK_OBJECT_HANDLE keys[4];
        // Room for four handles lets duplicates under the same ID be counted; a single slot would
        // hide them from the check for exactly one key.
        CK_ULONG found = 0;
        EXPECT_EQ(f->C_FindObjects(session, keys, 4, &found), CKR_OK);
        f->C_FindObjectsFinal(session);
        view.keys = static_cast<int>(found);
        if (found > 0) {
            CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &view.sensitive, 1},
                                    {CKA_EXTRACTABLE, &view.extractable, 1}};
            EXPECT_EQ(f->C_GetAttributeValue(session, keys[0], flags, 2), CKR_OK);
            // With a null buffer the call asks only for the length, so the exponent is never
            // copied here. The return value is stored and not expected to be CKR_OK, because a
            // refusal is the result the test wants.
            CK_ATTRIBUTE exponent = {CKA_PRIVATE_EXPONENT, nullptr, 0};
            view.exponentRead = f->C_GetAttributeValue(session, keys[0], &exponent, 1);
            view.exponentLength = exponent.ulValueLen;
        }
        f->C_Logout(session);
        f->C_CloseSession(session);
    } else {
        ADD_FAILURE() << "no token labelled " << label;
    }
    // The library must be finalised while it is still loaded; after dlclose the function table may
    // point to unmapped code.
    f->C_Finalize(nullptr);
    dlclose(lib);
    return view;
}

TEST(OpenCryptokiAgent, GeneratedPrivateKeyIsSensitiveAndNeverExtractable) {
    // The variable's text doubles as the reason shown for the skip. A missing module path without
    // such a reason is a failure, not a skip.
    if (!Env("QR_OCK_UNAVAILABLE").empty())
        GTEST_SKIP() << Env("QR_OCK_UNAVAILABLE");
    const std::string module = Env("QR_OCK_MODULE");
    const std::string label = Env("QR_OCK_LABEL");
    const std::string pin = Env("QR_OCK_PIN");
    ASSERT_FALSE(module.empty()) << "run under tests/app/with-opencryptoki.sh";

    TempDir dir;
    RAServer ra(dir);
    ra.Configure(R"({"default": {"status": 200, "body": "OK"}})");
    // The agent finds this file through XDG_CONFIG_DIRS, which is set to the "xdg" directory when
    // it is started below.
    dir.Write("xdg/VELDANORIX/veldan.ini", "[CONFIG]\nURL_REQUEST=" + ra.Url("/request") +
                                               "\nURL_INSTALL=" + ra.Url("/install") +
                                               "\nURL_INSTALL_STATUS=" + ra.Url("/status") +
                                               "\nPKCS11_MODULE=" + module + "\n");

    // The reader item of the token, as the agent will list it.
    const ProcessResult readers =
        RunShell(std::string(QR_TOOL_PATH) + " readers --module " + Quote(module));
    rapidjson::Document doc;
    doc.Parse(readers.out.c_str());
    // Checked before use because rapidjson's operator[] asserts on a missing member.
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("slots")) << readers.out;
    int item = -1;
    for (const auto& s : doc["slots"].GetArray())
        if (s["token_present"].GetBool() && std::string(s["label"].GetString()) == label)
            item = s["index"].GetInt() + 1;
    ASSERT_GT(item, 0) << readers.out;

    // The subject is percent-encoded /C=PL/CN=Ock. The agent's standard input carries one line per
    // question, first the reader item and then the PIN, so the order of the two matters.
    const ProcessResult run =
        RunProgram(QR_AGENT_PATH, {"vdn://GENERATE|%2FC%3DPL%2FCN%3DOck|ock-1/"},
                   {{"QR_UI", "console"},
                    {"XDG_CONFIG_DIRS", (dir.Path() / "xdg").string()},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt}},
                   std::to_string(item) + "\n" + pin + "\n");
    // The exit code alone does not prove success, so the reported error number and the request
    // text are checked as well.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto requests = ra.Requests();
    ASSERT_EQ(requests.size(), 1u) << run.err;
    const std::string body(requests[0].body.begin(), requests[0].body.end());
    EXPECT_NE(body.find("\"Error\" : \"0\""), std::string::npos) << body;
    EXPECT_NE(body.find("BEGIN NEW CERTIFICATE REQUEST"), std::string::npos) << body;

    // "ock-1" is the identifier from the link, so finding the key also shows that the agent stored
    // it under that ID.
    const PrivateKeyView key = ViewPrivateKey(module, label, pin, "ock-1");
    ASSERT_EQ(key.keys, 1);
    EXPECT_EQ(key.sensitive, CK_TRUE);
    EXPECT_EQ(key.extractable, CK_FALSE);
    EXPECT_EQ(key.exponentRead, CKR_ATTRIBUTE_SENSITIVE) << "the private exponent is refused";
    // Cryptoki sets the length to this marker when it refuses an attribute, so not even the
    // exponent's size is given away.
    EXPECT_EQ(key.exponentLength, CK_UNAVAILABLE_INFORMATION);
}

} // namespace
