/*
 * Keeps secret bytes in a vector whose memory is zeroed before it is given up. Append, move
 * assignment and the destructor wipe the old block themselves, because the vector would free it
 * with its contents intact.
 */
#include "platform/SecureBuffer.h"

#include <cstring>
#include <utility>

namespace qr {

void SecureWipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0)
        return;
    // Writes through a volatile pointer count as observable, so they stay even when the memory is
    // freed right afterwards.
    volatile auto* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

SecureBuffer::SecureBuffer(std::string_view bytes)
    : SecureBuffer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

SecureBuffer::SecureBuffer(const std::uint8_t* data, std::size_t size) {
    Append(data, size);
}

SecureBuffer::~SecureBuffer() {
    Clear();
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
        // Wiped first, because the vector's move assignment may free the old block as it is.
        Clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecureBuffer::Append(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    if (bytes_.size() + size > bytes_.capacity()) {
        // Grow by hand so the old block is wiped before it is freed.
        std::vector<std::uint8_t> bigger;
        // Room for twice the new size, so the insert below cannot reallocate by itself: 10 bytes
        // plus 6 reserve 32.
        bigger.reserve((bytes_.size() + size) * 2);
        bigger.assign(bytes_.begin(), bytes_.end());
        SecureWipe(bytes_.data(), bytes_.size());
        bytes_.swap(bigger);
    }
    bytes_.insert(bytes_.end(), data, data + size);
}

void SecureBuffer::PopBack() {
    if (!bytes_.empty()) {
        // Zeroed before the size shrinks, since later wipes cover only size() bytes and would miss
        // it.
        bytes_.back() = 0;
        bytes_.pop_back();
    }
}

void SecureBuffer::Clear() {
    SecureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

} // namespace qr
