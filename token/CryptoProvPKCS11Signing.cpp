// Signing with a token key: the crypto context, the mechanism choice, and
// SignInit / SignUpdate / SignFinal on the token.
#include "formats/RDN.h"
#include "token/CryptoProvPKCS11.h"
#include "token/CryptoProvPKCS11Support.h"
#include "token/PKCS11AlgorithmConverter.h"

namespace qr {

using namespace tokenprov;

namespace {

// DigestInfo ::= SEQUENCE { SEQUENCE { OID hash, NULL }, OCTET STRING digest }
// (PKCS #1, RFC 8017 9.2). Every length is one byte: hash OIDs and digests
// are short.
ByteString AddAlgorithmPrefix(const ByteString& hashOID, const ByteString& digest) {
    ByteString algorithm{0x06, static_cast<std::uint8_t>(hashOID.size())};
    algorithm.insert(algorithm.end(), hashOID.begin(), hashOID.end());
    algorithm.push_back(0x05);
    algorithm.push_back(0x00);
    ByteString body{0x30, static_cast<std::uint8_t>(algorithm.size())};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    body.push_back(0x04);
    body.push_back(static_cast<std::uint8_t>(digest.size()));
    body.insert(body.end(), digest.begin(), digest.end());
    ByteString out{0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TPKCS11CryptoContext& OwnContext(TCustomCryptoContext* Context) {
    auto* ctx = dynamic_cast<TPKCS11CryptoContext*>(Context);
    if (ctx == nullptr)
        Fail("Invalid context");
    return *ctx;
}

} // namespace

// ---- Signing ------------------------------------------------------------------

TPKCS11CryptoContext::TPKCS11CryptoContext(TPKCS11CryptoProvider* Provider, TPKCS11CryptoKey* Key,
                                           TPKCS11CryptoContextOperation Operation)
    : TCustomCryptoContext(Provider), FKey(Key), FOperation(Operation) {
    FSessionHandle = Provider->SessionHandle();
}

TPKCS11CryptoContext::~TPKCS11CryptoContext() {
    EndTokenOperation();
}

void TPKCS11CryptoContext::EndTokenOperation() noexcept {
    if (!FTokenOperationActive)
        return;
    FTokenOperationActive = false;
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FProvider);
    if (provider == nullptr || provider->Module() == nullptr || FKey == nullptr)
        return;
    TPKCS11Module* module = provider->Module();
    const CK_SESSION_HANDLE session = FKey->SessionHandle();
    // A session already closed took the operation with it.
    if (module->GetSessionByHandle(session) == nullptr)
        return;
    // Cryptoki 2.x has no cancel: only a call that returns the signature, or
    // fails, ends the operation, and a size query does not (PKCS #11 v2.20,
    // 11.11). So ask the size, then let the token sign into a scratch buffer.
    // Whatever it answers, the session is free for the next C_SignInit.
    try {
        TTokenCallGuard guard(provider);
        CK_ULONG length = 0;
        if (!FSpecSignMechanism) {
            auto* data = const_cast<CK_BYTE_PTR>(FSignSource.data());
            const auto size = static_cast<CK_ULONG>(FSignSource.size());
            if (module->Call(&CK_FUNCTION_LIST::C_Sign, session, data, size, nullptr, &length) ==
                    CKR_OK &&
                length > 0 && length <= PKCS11_MAX_SIGNATURE_LENGTH) {
                ByteString scratch(length);
                module->Call(&CK_FUNCTION_LIST::C_Sign, session, data, size, scratch.data(),
                             &length);
            }
        } else if (module->Call(&CK_FUNCTION_LIST::C_SignFinal, session, nullptr, &length) ==
                       CKR_OK &&
                   length > 0 && length <= PKCS11_MAX_SIGNATURE_LENGTH) {
            ByteString scratch(length);
            module->Call(&CK_FUNCTION_LIST::C_SignFinal, session, scratch.data(), &length);
        }
    } catch (...) {
        // Clean-up of a context that is going away anyway.
    }
}

void TPKCS11CryptoContext::SetContextProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == CTXPROP_HASH_ALGORITHM) {
        FHashAlgorithm = HashAlgorithmFromOID(Value);
    } else if (PropID == CTXPROP_INPUT_IS_HASH) {
        FInputIsHash = GetBoolFromBuffer(Value, false);
    } else if (PropID == CTXPROP_HASH_FUNC_OID) {
        FHashFuncOID = Value;
    } else if (PropID == CTXPROP_USE_ALGORITHM_PREFIX) {
        FUseAlgorithmPrefix = GetBoolFromBuffer(Value, true);
    } else if (PropID == CTXPROP_ALGORITHM_SCHEME) {
        const std::string scheme = ToString(Value);
        if (scheme == "pkcs#1") {
            FUseOAEP = false;
            FUsePSS = false;
        } else if (scheme == "oaep") {
            FUseOAEP = true;
        } else if (scheme == "pss") {
            FUsePSS = true;
        } else {
            Fail("Unsupported property value (" + scheme + ")");
        }
    }
}

bool TPKCS11CryptoProvider::IsHashAndSignSupported(std::int32_t Algorithm,
                                                   const TRelativeDistinguishedName* Params,
                                                   const TPKCS11SlotInfo& Slot) {
    if (Params == nullptr)
        return false;
    const bool inputIsHash =
        GetBoolFromBuffer(Params->GetFirstValueByOID(CTXPROP_INPUT_IS_HASH), false);
    const std::int32_t hash =
        HashAlgorithmFromOID(Params->GetFirstValueByOID(CTXPROP_HASH_ALGORITHM));
    if (inputIsHash || hash == ALGORITHM_NONE)
        return false;
    const TPKCS11AlgorithmInfo* row = PKCS11AlgorithmConverter().FindSignWithHash(Algorithm, hash);
    return row != nullptr && SlotHasMechanism(Slot, row->FMechanism);
}

void TPKCS11CryptoProvider::PrepareOperation(TPKCS11CryptoContext& Context) {
    if (Context.FInputIsHash)
        return; // the input itself is the digest
    const TPKCS11SlotInfo& slot = *RequireSession()->Slot();
    const TPKCS11AlgorithmConverter& table = PKCS11AlgorithmConverter();
    const TPKCS11AlgorithmInfo* raw =
        table.FindFirst(Context.FAlgorithm, TPKCS11Capability::pcSign);
    if (raw != nullptr && !SlotHasMechanism(slot, raw->FMechanism))
        raw = nullptr;
    const TPKCS11AlgorithmInfo* hashed =
        table.FindSignWithHash(Context.FAlgorithm, Context.FHashAlgorithm);
    if (hashed != nullptr && !SlotHasMechanism(slot, hashed->FMechanism))
        hashed = nullptr;
    // A SHA-1 signature goes to a token that signs raw PKCS #1 blocks as the
    // DigestInfo made here unless the options ask for the token's own
    // hashing: that is what RAs have always received. With a newer hash the
    // token's hash-and-sign mechanism comes first where it lists it for
    // signing, so a token that restricts what raw signatures it makes still
    // signs.
    const bool tokenHashFirst = hashed != nullptr && Context.FHashAlgorithm != ALGORITHM_SHA1 &&
                                SlotSignsWithMechanism(slot, hashed->FMechanism);
    if (hashed != nullptr &&
        (PKCS11Options().FForceUseForIndirectHashingOperations || raw == nullptr || tokenHashFirst))
        Context.FSpecSignMechanism = hashed->FMechanism;
    if (Context.FSpecSignMechanism)
        return;
    TCryptoProviderManager* manager = CryptoProviderManager();
    if (manager == nullptr)
        manager = &DefaultCryptoProviderManager();
    TCustomCryptoProvider* hasher =
        manager->GetSuitableProvider(OPERATION_HASH, Context.FHashAlgorithm, 0, nullptr, nullptr);
    Context.FHashContext.reset(hasher->HashInit(Context.FHashAlgorithm, nullptr));
}

void TPKCS11CryptoProvider::OptionallyAuthenticateOperation(CK_OBJECT_HANDLE KeyHandle) {
    const SecureBuffer& pin = PKCS11Options().FOperationPIN;
    if (pin.empty() || !FModule)
        return;
    const ByteString always = TPKCS11Utils::GetBufferTypeAttribute(
        FModule.get(), FSessionHandle, CKA_ALWAYS_AUTHENTICATE, KeyHandle, {});
    if (always != ByteString{CK_TRUE})
        return;
    const CK_RV rv = FModule->Call(
        &CK_FUNCTION_LIST::C_Login, FSessionHandle, static_cast<CK_USER_TYPE>(CKU_CONTEXT_SPECIFIC),
        const_cast<CK_UTF8CHAR_PTR>(pin.data()), static_cast<CK_ULONG>(pin.size()));
    if (rv != CKR_OPERATION_NOT_INITIALIZED)
        PKCS11CheckError(&CK_FUNCTION_LIST::C_Login, rv);
}

TCustomCryptoContext* TPKCS11CryptoProvider::SignInit(std::int32_t Algorithm, TCustomCryptoKey* Key,
                                                      bool Detached,
                                                      const TRelativeDistinguishedName* Params) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!IsOperationSupported(OPERATION_SIGN_DETACHED, Algorithm, 0, Key, Params))
        Fail("Unsupported operation");
    if (!Detached)
        Fail("Feature not available");
    auto* key = dynamic_cast<TPKCS11CryptoKey*>(Key);
    if (key == nullptr)
        Fail("Unsupported operation");
    auto context = std::make_unique<TPKCS11CryptoContext>(this, key, ccoSignDetached);
    context->FAlgorithm = Algorithm;
    if (Params != nullptr)
        for (int i = 0; i < Params->GetCount(); ++i)
            context->SetContextProp(Params->GetOIDs(i), Params->GetValues(i));
    TPKCS11SessionInfo* session = RequireSession();
    session->AcquireSession();
    context->FSessionHandle = session->Handle();
    PrepareOperation(*context);

    if (context->FSpecSignMechanism) {
        // The token hashes: its operation starts now and takes the data as it
        // comes. A refused C_SignInit leaves no context behind; one that went
        // through is ended by the context if the rest fails.
        CK_MECHANISM mechanism{*context->FSpecSignMechanism, nullptr, 0};
        TTokenCallGuard guard(this);
        FModule->CallChecked(&CK_FUNCTION_LIST::C_SignInit, key->SessionHandle(), &mechanism,
                             key->Handle());
        context->FTokenOperationActive = true;
        OptionallyAuthenticateOperation(key->Handle());
    }
    // Listed only once the operation has really started.
    std::unique_lock<TSharedResource> lock(*FLock);
    return FContexts.Add(std::move(context));
}

void TPKCS11CryptoProvider::SignUpdate(TCustomCryptoContext* Context, const std::uint8_t* InBuffer,
                                       std::size_t InSize, std::uint8_t* OutBuffer,
                                       std::size_t& OutSize, const TRelativeDistinguishedName*) {
    TPKCS11CryptoContext& ctx = OwnContext(Context);
    if (ctx.FContextType != cctPKICrypto)
        return;
    if (OutBuffer == nullptr) {
        OutSize = 1;
        return;
    }
    if (ctx.FInputIsHash) {
        ctx.FSpool.insert(ctx.FSpool.end(), InBuffer, InBuffer + InSize);
    } else if (!ctx.FSpecSignMechanism) {
        ctx.FHashContext->Provider()->HashUpdate(ctx.FHashContext.get(), InBuffer, InSize, nullptr);
    } else {
        TTokenCallGuard guard(this);
        const CK_RV rv =
            RequireModule()->Call(&CK_FUNCTION_LIST::C_SignUpdate, ctx.FKey->SessionHandle(),
                                  const_cast<CK_BYTE_PTR>(InBuffer), static_cast<CK_ULONG>(InSize));
        // A failed C_SignUpdate ends the operation (PKCS #11 v2.20, 11.11).
        if (rv != CKR_OK)
            ctx.FTokenOperationActive = false;
        PKCS11CheckError(&CK_FUNCTION_LIST::C_SignUpdate, rv);
    }
    OutSize = 0;
}

void TPKCS11CryptoProvider::SignFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer,
                                      std::size_t& Size, const TRelativeDistinguishedName*) {
    TPKCS11CryptoContext& ctx = OwnContext(Context);
    if (ctx.FContextType != cctPKICrypto)
        return;
    if (ctx.FSignSource.empty()) {
        // Fixed on the first call, so that the size query and the signature
        // use the same bytes and the digest is finalised once.
        if (ctx.FInputIsHash) {
            ctx.FSignSource = ctx.FSpool;
        } else if (ctx.FHashContext != nullptr) {
            TCustomCryptoProvider* hasher = ctx.FHashContext->Provider();
            std::size_t n = 0;
            hasher->HashFinal(ctx.FHashContext.get(), nullptr, n, nullptr);
            ByteString digest(n);
            hasher->HashFinal(ctx.FHashContext.get(), digest.data(), n, nullptr);
            digest.resize(n);
            ctx.FHashContext.reset();
            ctx.FSignSource = std::move(digest);
        }
        if (ctx.FUseAlgorithmPrefix && ctx.FAlgorithm != ALGORITHM_DSA &&
            ctx.FAlgorithm != ALGORITHM_EC && ctx.FAlgorithm != ALGORITHM_ECDSA) {
            const ByteString oid =
                ctx.FHashFuncOID.empty() ? HashAlgorithmOID(ctx.FHashAlgorithm) : ctx.FHashFuncOID;
            // The hash-and-sign path has nothing to wrap: the token builds the
            // DigestInfo itself.
            if (!ctx.FSpecSignMechanism)
                ctx.FSignSource = AddAlgorithmPrefix(oid, ctx.FSignSource);
        }
    }
    std::size_t needed = 0;
    SignPKI(ctx, nullptr, 0, nullptr, needed);
    if (Buffer == nullptr) {
        Size = needed == 0 ? 1 : needed;
        return;
    }
    if (Size < needed)
        Fail("Buffer is too small");
    if (!SignPKI(ctx, ctx.FSignSource.data(), ctx.FSignSource.size(), Buffer, Size))
        Fail("Signing failed");
}

TPKCS11Module* TPKCS11CryptoProvider::RequireModule() const {
    if (!FModule)
        Fail("Driver not found");
    return FModule.get();
}

bool TPKCS11CryptoProvider::SignPKI(TPKCS11CryptoContext& Context, const std::uint8_t* InBuffer,
                                    std::size_t InSize, std::uint8_t* OutBuffer,
                                    std::size_t& OutSize) {
    TPKCS11Module* module = RequireModule();
    if (Context.FUsePSS)
        Fail("Feature not available");
    TPKCS11CryptoKey& key = *Context.FKey;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const std::size_t needed = static_cast<std::size_t>(key.GetBits() / 8) + 1;
    if (OutBuffer == nullptr || OutSize < needed) {
        OutSize = needed;
        return false;
    }
    ByteString signature(needed);
    CK_ULONG length = static_cast<CK_ULONG>(needed);
    {
        TTokenCallGuard guard(this);
        if (!Context.FSpecSignMechanism) {
            module->CallChecked(&CK_FUNCTION_LIST::C_SignInit, key.SessionHandle(), &mechanism,
                                key.Handle());
            Context.FTokenOperationActive = true;
            OptionallyAuthenticateOperation(key.Handle());
        }
        // C_Sign and C_SignFinal end the operation whatever else they answer
        // (PKCS #11 v2.20, 11.11).
        const CK_RV rv =
            !Context.FSpecSignMechanism
                ? module->Call(&CK_FUNCTION_LIST::C_Sign, key.SessionHandle(),
                               const_cast<CK_BYTE_PTR>(InBuffer), static_cast<CK_ULONG>(InSize),
                               signature.data(), &length)
                : module->Call(&CK_FUNCTION_LIST::C_SignFinal, key.SessionHandle(),
                               signature.data(), &length);
        // A buffer the token finds too small leaves the operation open.
        Context.FTokenOperationActive = rv == CKR_BUFFER_TOO_SMALL;
        if (!Context.FSpecSignMechanism)
            PKCS11CheckError(&CK_FUNCTION_LIST::C_Sign, rv);
        else
            PKCS11CheckError(&CK_FUNCTION_LIST::C_SignFinal, rv);
    }
    const std::size_t produced = std::min<std::size_t>(length, needed);
    std::copy_n(signature.begin(), produced, OutBuffer);
    OutSize = produced;
    return true;
}

void TPKCS11CryptoProvider::ReleaseCryptoContext(TCustomCryptoContext*& Context) {
    if (Context == nullptr)
        return;
    std::unique_lock<TSharedResource> lock(*FLock);
    std::unique_ptr<TCustomCryptoContext> owned = FContexts.Extract(Context);
    if (!owned)
        Fail("Invalid context");
    owned.reset();
    Context = nullptr;
}

} // namespace qr
