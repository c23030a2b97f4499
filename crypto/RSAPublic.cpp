/*
 * Computes Input^Exponent mod Modulus on 32-bit limbs and uses it to check PKCS #1 v1.5
 * signatures. RSAPublicOperation strips leading zeros, refuses unusable values and converts the
 * rest to limbs. Montgomery then does the exponentiation without any division, and the result goes
 * back to big-endian bytes. VerifyPKCS1v15Signature compares that result with a block it builds
 * itself. The range checks must come first, because the arithmetic relies on an odd modulus and an
 * input below it.
 */
#include "crypto/RSAPublic.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qr {

namespace {

using Limb = std::uint32_t;
using Wide = std::uint64_t;
using Limbs = std::vector<Limb>; // least significant limb first

// A value of nothing but zero bytes becomes empty, which is how zero looks to the callers.
ByteString WithoutLeadingZeros(const ByteString& b) {
    std::size_t i = 0;
    while (i < b.size() && b[i] == 0)
        ++i;
    return ByteString(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// The caller must supply enough limbs for b. With two limbs, 01 02 03 04 05 becomes {0x02030405,
// 0x00000001}.
Limbs FromBytes(const ByteString& b, std::size_t limbs) {
    Limbs out(limbs, 0);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::size_t bit = 8 * (b.size() - 1 - i);
        out[bit / 32] |= static_cast<Limb>(b[i]) << (bit % 32);
    }
    return out;
}

ByteString ToBigEndian(const Limbs& x, std::size_t length) {
    ByteString out(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t bit = 8 * (length - 1 - i);
        out[i] = static_cast<std::uint8_t>(x[bit / 32] >> (bit % 32));
    }
    return out;
}

// a >= b, both of the same limb count.
bool NotBelow(const Limbs& a, const Limbs& b) {
    // The most significant differing limb decides; equal numbers count as not below.
    for (std::size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

// a -= b, a >= b (a may carry one more limb than b).
void Subtract(Limbs& a, const Limbs& b) {
    Wide borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A negative difference wraps in 64 bits and sets the upper half: 0 - 1 stores FFFFFFFF
        // and borrows 1 from the next limb.
        const Wide d = static_cast<Wide>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        a[i] = static_cast<Limb>(d);
        borrow = (d >> 32) != 0 ? 1 : 0;
    }
}

// Montgomery arithmetic modulo an odd n of k limbs, R = 2^(32k).
class Montgomery {
public:
    explicit Montgomery(Limbs n) : n_(std::move(n)), k_(n_.size()) {
        // -n^-1 mod 2^32 by Newton's iteration (each step doubles the bits).
        Limb inv = 1;
        // For odd n the start value 1 is right in one bit, so five steps give 2, 4, 8, 16 and 32
        // correct bits. For n = 3 the inverse is AAAAAAAB and n0_ becomes 55555555.
        for (int i = 0; i < 5; ++i)
            inv *= 2 - n_[0] * inv;
        n0_ = static_cast<Limb>(0 - inv);
        // R^2 mod n, by doubling 1 modulo n 2 * 32k times.
        r2_.assign(k_ + 1, 0);
        r2_[0] = 1;
        Limbs nWide = n_;
        nWide.push_back(0);
        // The value stays below n, so its double is below 2n and one subtraction is enough. The
        // extra limb takes the bit shifted out at the top.
        for (std::size_t i = 0; i < 64 * k_; ++i) {
            Limb carry = 0;
            for (Limb& limb : r2_) {
                const Limb next = limb >> 31;
                limb = (limb << 1) | carry;
                carry = next;
            }
            if (NotBelow(r2_, nWide))
                Subtract(r2_, nWide);
        }
        r2_.resize(k_);
    }

    // a * b / R mod n, for a, b below n (CIOS, Koc et al. 1996).
    Limbs Multiply(const Limbs& a, const Limbs& b) const {
        Limbs t(k_ + 2, 0);
        for (std::size_t i = 0; i < k_; ++i) {
            Wide carry = 0;
            for (std::size_t j = 0; j < k_; ++j) {
                // This cannot overflow: (2^32 - 1)^2 plus two addends of at most 2^32 - 1 is
                // exactly 2^64 - 1.
                const Wide s = t[j] + static_cast<Wide>(a[i]) * b[j] + carry;
                t[j] = static_cast<Limb>(s);
                carry = s >> 32;
            }
            Wide s = t[k_] + carry;
            t[k_] = static_cast<Limb>(s);
            t[k_ + 1] = static_cast<Limb>(s >> 32);

            // m makes the lowest limb of t + m * n zero. That limb is dropped and the others move
            // down one place, which divides by 2^32 in each round.
            const Limb m = t[0] * n0_;
            s = t[0] + static_cast<Wide>(m) * n_[0];
            carry = s >> 32;
            for (std::size_t j = 1; j < k_; ++j) {
                s = t[j] + static_cast<Wide>(m) * n_[j] + carry;
                t[j - 1] = static_cast<Limb>(s);
                carry = s >> 32;
            }
            s = t[k_] + carry;
            t[k_ - 1] = static_cast<Limb>(s);
            t[k_] = t[k_ + 1] + static_cast<Limb>(s >> 32);
            t[k_ + 1] = 0;
        }
        t.resize(k_ + 1);
        Limbs nWide = n_;
        nWide.push_back(0);
        // For inputs below n the total is below 2n, so one conditional subtraction brings it into
        // range.
        if (NotBelow(t, nWide))
            Subtract(t, nWide);
        t.resize(k_);
        return t;
    }

    Limbs Power(const Limbs& base, const ByteString& exponent) const {
        const Limbs one = [&] {
            Limbs o(k_, 0);
            o[0] = 1;
            return o;
        }();
        // Both factors carry R, so each product keeps exactly one R. Exponent 03 ends in the bits
        // 11: the result goes from 1 to b, then b^2, then b^3. An empty exponent leaves 1.
        const Limbs b = Multiply(base, r2_); // base * R mod n
        Limbs result = Multiply(one, r2_);   // R mod n, that is 1
        for (const std::uint8_t byte : exponent)
            for (int bit = 7; bit >= 0; --bit) {
                result = Multiply(result, result);
                if ((byte >> bit) & 1)
                    result = Multiply(result, b);
            }
        // Multiplying by plain 1 takes the remaining R out again.
        return Multiply(result, one);
    }

private:
    // Must stay declared before k_, whose initializer reads the size of n_ after the move.
    Limbs n_;
    std::size_t k_;
    Limb n0_ = 0;
    Limbs r2_;
};

} // namespace

std::optional<ByteString> RSAPublicOperation(const ByteString& Input, const ByteString& Modulus,
                                             const ByteString& Exponent) {
    const ByteString n = WithoutLeadingZeros(Modulus);
    const ByteString x = WithoutLeadingZeros(Input);
    const ByteString e = WithoutLeadingZeros(Exponent);
    // An exponent longer than the modulus is no RSA key's; refusing it also
    // keeps a hostile token from making the operation take for ever.
    if (n.empty() || (n.back() & 1) == 0 || (n.size() == 1 && n[0] < 3) || x.size() > n.size() ||
        e.size() > n.size())
        return std::nullopt;
    // Rounds up to whole limbs: 256 bytes need 64, 129 bytes need 33.
    const std::size_t limbs = (n.size() + 3) / 4;
    const Limbs nl = FromBytes(n, limbs);
    const Limbs xl = FromBytes(x, limbs);
    if (NotBelow(xl, nl))
        return std::nullopt;
    const Montgomery mont(nl);
    return ToBigEndian(mont.Power(xl, e), n.size());
}

bool VerifyPKCS1v15Signature(const ByteString& Signature, const ByteString& DigestInfo,
                             const ByteString& Modulus, const ByteString& Exponent) {
    const ByteString n = WithoutLeadingZeros(Modulus);
    // The 11 bytes are 00 01, eight FF and the 00 separator. The test also keeps the fixed
    // positions written below inside the block.
    if (Signature.size() != n.size() || n.size() < DigestInfo.size() + 11)
        return false;
    const std::optional<ByteString> block = RSAPublicOperation(Signature, n, Exponent);
    if (!block)
        return false;
    // For a 256-byte modulus and a 51-byte DigestInfo, FF fills positions 2 to 203, 00 stands at
    // 204 and the DigestInfo starts at 205. Comparing whole blocks leaves no room for other
    // padding or extra bytes.
    ByteString expected(n.size(), 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[n.size() - DigestInfo.size() - 1] = 0x00;
    std::copy(DigestInfo.begin(), DigestInfo.end(),
              expected.end() - static_cast<std::ptrdiff_t>(DigestInfo.size()));
    return *block == expected;
}

} // namespace qr
