// Reference results for the crypto tests from a library that is not ours:
// OpenSSL's libcrypto on Linux, libgcrypt on Windows, where no OpenSSL is
// built for mingw but libgcrypt is (the soft token module uses it).
#pragma once

#include "platform/Text.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <gcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#endif

namespace qr::test::reference {

#ifdef _WIN32

// libgcrypt wants its version check before other use and its settings made before initialization
// is declared finished, so the order of these calls matters. The first query makes repeated calls
// skip the setup, which lets Digest, PowMod and the RsaKey constructor each call this first.
inline void Init() {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
}

// gcry_mpi_t is itself a pointer to gcry_mpi, so the unique_ptr names the struct and get() yields
// the handle the library expects.
struct MpiFree {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;
struct SexpFree {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// Reads the bytes as an unsigned big-endian number, so a set top bit does not make it negative: 80
// is 128. Empty input becomes 0 without a scan, as an empty vector may have no data pointer.
inline Mpi ToMpi(const ByteString& bytes) {
    gcry_mpi_t m = nullptr;
    if (bytes.empty())
        return Mpi(gcry_mpi_new(0));
    if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0)
        throw std::runtime_error("gcry_mpi_scan failed");
    return Mpi(m);
}

// Big-endian, left-padded with zeros to length bytes (0: as short as it goes).
inline ByteString FromMpi(gcry_mpi_t m, std::size_t length = 0) {
    // The first print has no buffer and just reports the size needed; the second writes the bytes.
    std::size_t n = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m);
    ByteString out(n);
    gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &n, m);
    out.resize(n);
    // Pads but never cuts: 05 with length 3 becomes 00 00 05, while a number longer than length
    // keeps its bytes.
    if (out.size() < length)
        out.insert(out.begin(), length - out.size(), 0);
    return out;
}

inline ByteString Digest(int algorithm, const ByteString& data) {
    Init();
    ByteString out(gcry_md_get_algo_dlen(algorithm));
    gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
    return out;
}
inline ByteString Sha1(const ByteString& data) {
    return Digest(GCRY_MD_SHA1, data);
}
inline ByteString Sha256(const ByteString& data) {
    return Digest(GCRY_MD_SHA256, data);
}

// (x mod n)^e mod n and x mod n, both as length bytes.
struct Power {
    ByteString reducedInput, result;
};
inline Power PowMod(const ByteString& x, const ByteString& e, const ByteString& n,
                    std::size_t length) {
    Init();
    Mpi mx = ToMpi(x), me = ToMpi(e), mn = ToMpi(n), r(gcry_mpi_new(0));
    // Reduces mx in place, so the value raised below is the same one returned as reducedInput.
    gcry_mpi_mod(mx.get(), mx.get(), mn.get());
    gcry_mpi_powm(r.get(), mx.get(), me.get(), mn.get());
    return {FromMpi(mx.get(), length), FromMpi(r.get(), length)};
}

// An RSA key pair made by the library, and SHA-1 RSASSA-PKCS1-v1_5
// signatures with it.
class RsaKey {
public:
    // Generates the pair from an S-expression and keeps its private-key part, which holds n and e
    // as well. The EXPECTs record an error without stopping, so the throw is what prevents an
    // object without a key.
    explicit RsaKey(unsigned bits) {
        Init();
        gcry_sexp_t params = nullptr, pair = nullptr;
        EXPECT_EQ(gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits %u)))", bits), 0u);
        Sexp p(params);
        EXPECT_EQ(gcry_pk_genkey(&pair, p.get()), 0u);
        Sexp keys(pair);
        key_.reset(gcry_sexp_find_token(keys.get(), "private-key", 0));
        if (!key_)
            throw std::runtime_error("gcry_pk_genkey made no key");
    }
    ByteString N() const { return Part("n"); }
    ByteString E() const { return Part("e"); }
    // Hashes first and hands the library the digest; the pkcs1 flag makes it add the DigestInfo
    // and padding.
    ByteString SignSha1(const ByteString& data) const {
        const ByteString digest = Sha1(data);
        gcry_sexp_t hash = nullptr, sig = nullptr;
        // %b consumes two arguments, an int length and a pointer. The cast is needed because
        // variadic arguments are not converted to the expected type.
        EXPECT_EQ(gcry_sexp_build(&hash, nullptr, "(data (flags pkcs1) (hash sha1 %b))",
                                  static_cast<int>(digest.size()), digest.data()),
                  0u);
        Sexp h(hash);
        EXPECT_EQ(gcry_pk_sign(&sig, h.get(), key_.get()), 0u);
        Sexp s(sig);
        Sexp value(gcry_sexp_find_token(s.get(), "s", 0));
        Mpi m(gcry_sexp_nth_mpi(value.get(), 1, GCRYMPI_FMT_USG));
        // As a number the signature loses leading zero bytes, so it is padded back to the length
        // of the modulus, which a PKCS#1 signature must have.
        return FromMpi(m.get(), N().size());
    }

private:
    // Finds the list that starts with name and takes element 1, since element 0 is the name
    // itself. The result has no leading zeros.
    ByteString Part(const char* name) const {
        Sexp token(gcry_sexp_find_token(key_.get(), name, 0));
        Mpi m(gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG));
        return FromMpi(m.get());
    }
    Sexp key_;
};

#else

// The buffer starts at the largest digest size OpenSSL has and is cut to the length reported, 20
// bytes for SHA-1.
inline ByteString Digest(const EVP_MD* md, const ByteString& data) {
    ByteString out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}
inline ByteString Sha1(const ByteString& data) {
    return Digest(EVP_sha1(), data);
}
inline ByteString Sha256(const ByteString& data) {
    return Digest(EVP_sha256(), data);
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Left-pads with zeros: 5 with length 3 gives 00 00 05. BN_bn2binpad returns -1 if the number does
// not fit, so the comparison with length records that as a failure.
inline ByteString BnBytes(const BIGNUM* b, int length) {
    ByteString out(static_cast<std::size_t>(length));
    EXPECT_EQ(BN_bn2binpad(b, out.data(), length), length);
    return out;
}

// Same members as in the Windows branch, so the tests build against either library unchanged.
struct Power {
    ByteString reducedInput, result;
};
inline Power PowMod(const ByteString& x, const ByteString& e, const ByteString& n,
                    std::size_t length) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    Bn bx(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
    Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    // Reduces bx in place; the reduced value is both the base of the power and the returned
    // reducedInput.
    BN_mod(bx.get(), bx.get(), bn.get(), ctx.get());
    Bn r(BN_new());
    EXPECT_EQ(BN_mod_exp(r.get(), bx.get(), be.get(), bn.get(), ctx.get()), 1);
    const int len = static_cast<int>(length);
    return {BnBytes(bx.get(), len), BnBytes(r.get(), len)};
}

class RsaKey {
public:
    explicit RsaKey(unsigned bits) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
        if (!key_)
            throw std::runtime_error("EVP_RSA_gen failed");
    }
    ByteString N() const { return Part(OSSL_PKEY_PARAM_RSA_N); }
    ByteString E() const { return Part(OSSL_PKEY_PARAM_RSA_E); }
    // Takes the message itself, as EVP_DigestSign hashes and signs in one step. No padding is set
    // because PKCS#1 v1.5 is OpenSSL's default for an RSA key.
    ByteString SignSha1(const ByteString& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
        EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key_.get()), 1);
        std::size_t size = 0;
        // Without a buffer this just reports the largest signature size; the second call signs and
        // sets size to the bytes written.
        EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &size, data.data(), data.size()), 1);
        ByteString sig(size);
        EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &size, data.data(), data.size()), 1);
        sig.resize(size);
        return sig;
    }

private:
    // With raw null the library allocates the BIGNUM, which Bn then frees. BN_num_bytes gives the
    // shortest length, so N() has no leading zero.
    ByteString Part(const char* name) const {
        BIGNUM* raw = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &raw), 1);
        Bn b(raw);
        return BnBytes(b.get(), BN_num_bytes(b.get()));
    }
    // The deleter is a function pointer, so it has to be passed along with the key in the
    // constructor.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

#endif

} // namespace qr::test::reference
