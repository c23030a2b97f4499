#include "crypto/SoftwareCryptoProvider.h"

#include "crypto/SHA1.h"

#include <cstring>
#include <optional>

namespace qr {

class TSoftwareCryptoProvider::THashContext final : public TCustomCryptoContext {
public:
    explicit THashContext(TCustomCryptoProvider* Provider) : TCustomCryptoContext(Provider) {}

    TSHA1 FHash;
    std::optional<TSHA1Digest> FDigest;
};

TCryptoProviderPtr TSoftwareCryptoProvider::Clone() {
    auto clone = MakeCryptoProvider<TSoftwareCryptoProvider>();
    clone->Options().Assign(Options());
    return clone;
}

std::unique_ptr<TCustomCryptoProviderOptions> TSoftwareCryptoProvider::CreateOptions() {
    return std::make_unique<TSoftwareCryptoProviderOptions>();
}

void TSoftwareCryptoProvider::Deinit() {
    std::lock_guard lock(FLock);
    FContexts.Clear();
}

bool TSoftwareCryptoProvider::IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t) {
    return NormalizeAlgorithmConstant(Algorithm) == ALGORITHM_SHA1;
}

bool TSoftwareCryptoProvider::IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm,
                                                   std::int32_t Mode, TCustomCryptoKey* Key,
                                                   const TRelativeDistinguishedName*) {
    // This provider makes no keys, so any key offered belongs to another
    // provider (a token key) and cannot be used here.
    return Operation == OPERATION_HASH && Key == nullptr && IsAlgorithmSupported(Algorithm, Mode);
}

TCustomCryptoContext* TSoftwareCryptoProvider::HashInit(std::int32_t Algorithm,
                                                        const TRelativeDistinguishedName*) {
    if (!IsAlgorithmSupported(Algorithm, 0))
        throw ECryptoProviderError("Unsupported algorithm (" + std::to_string(Algorithm) + ")");
    std::lock_guard lock(FLock);
    return FContexts.Add(std::make_unique<THashContext>(this));
}

TSoftwareCryptoProvider::THashContext&
TSoftwareCryptoProvider::OwnContext(TCustomCryptoContext* Context) const {
    // Every listed context is a hash context: nothing else is ever listed.
    if (Context == nullptr || !FContexts.Contains(Context))
        throw ECryptoProviderError("Invalid context");
    return static_cast<THashContext&>(*Context);
}

void TSoftwareCryptoProvider::HashUpdate(TCustomCryptoContext* Context, const std::uint8_t* Buffer,
                                         std::size_t Size, const TRelativeDistinguishedName*) {
    std::lock_guard lock(FLock);
    THashContext& ctx = OwnContext(Context);
    if (ctx.FDigest)
        throw ECryptoProviderError("Hash already finalized");
    if (Size > 0 && Buffer == nullptr)
        throw ECryptoProviderError("Invalid input buffer");
    ctx.FHash.Update(Buffer, Size);
}

void TSoftwareCryptoProvider::HashFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer,
                                        std::size_t& Size, const TRelativeDistinguishedName*) {
    std::lock_guard lock(FLock);
    THashContext& ctx = OwnContext(Context);
    if (Buffer == nullptr) {
        // A size query consumes nothing: more input may still follow.
        Size = SHA1_DIGEST_SIZE;
        return;
    }
    if (Size < SHA1_DIGEST_SIZE)
        throw ECryptoProviderError("Buffer is too small");
    if (!ctx.FDigest)
        ctx.FDigest = ctx.FHash.Final();
    std::memcpy(Buffer, ctx.FDigest->data(), SHA1_DIGEST_SIZE);
    Size = SHA1_DIGEST_SIZE;
}

void TSoftwareCryptoProvider::ReleaseCryptoContext(TCustomCryptoContext*& Context) {
    if (Context == nullptr)
        return;
    std::unique_ptr<TCustomCryptoContext> owned;
    {
        std::lock_guard lock(FLock);
        owned = FContexts.Extract(Context);
    }
    if (!owned)
        throw ECryptoProviderError("Invalid context");
    Context = nullptr;
}

std::size_t TSoftwareCryptoProvider::GetContextCount() const {
    std::lock_guard lock(FLock);
    return FContexts.Count();
}

} // namespace qr
