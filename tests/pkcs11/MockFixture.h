// Loads the scriptable test module next to the code under test and resets it.
#pragma once

#include "p11mock/P11Mock.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Session.h"
#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>
#include <string>

namespace qrtest {

// Holds the test's own reference to a mock build, so its State outlives every
// load and unload made by the code under test.
class MockLibrary {
public:
    explicit MockLibrary(const char* path) {
        int error = 0;
        lib_ = qr::DynamicLibrary::Open(path, error);
        if (!lib_.IsLoaded())
            throw std::runtime_error(std::string("cannot load the test module ") + path +
                                     ": error " + std::to_string(error));
        auto state = reinterpret_cast<p11mock::State* (*)()>(lib_.Symbol("qrmock_state"));
        reinterpret_cast<void (*)()>(lib_.Symbol("qrmock_reset"))();
        state_ = state();
    }
    MockLibrary(const MockLibrary&) = delete;
    MockLibrary& operator=(const MockLibrary&) = delete;
    p11mock::State& State() { return *state_; }

private:
    qr::DynamicLibrary lib_;
    p11mock::State* state_;
};

inline p11mock::Slot MakeSlot(CK_SLOT_ID id, std::string_view label = "mock token") {
    p11mock::Slot s;
    s.id = id;
    s.label = p11mock::Field(label, 32);
    return s;
}

inline p11mock::Object MakeObject(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS cls, bool isPrivate = false) {
    p11mock::Object o;
    o.handle = h;
    o.attrs[CKA_CLASS] = p11mock::ULongBytes(cls);
    o.privateObject = isPrivate;
    return o;
}

class MockTest : public ::testing::Test {
protected:
    explicit MockTest(const char* path = QR_P11MOCK) : lib_(path), st(lib_.State()), path_(path) {}

    qr::TPKCS11Module* Load(bool trySingleThreaded = true, bool autoRefresh = false) {
        return list.LoadModule(Name(), trySingleThreaded, autoRefresh);
    }
    qr::UString Name() const { return qr::Utf8ToUtf16(path_); }
    std::vector<std::string> CallsOf(std::string_view fn) const { return st.CallsOf(fn); }

private:
    MockLibrary lib_;

protected:
    p11mock::State& st;
    std::string path_;
    // Declared last: destroyed (and unloading its modules) before the mock goes.
    qr::TPKCS11ModuleList list;
};

} // namespace qrtest
