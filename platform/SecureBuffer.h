// Memory for secrets (the PIN): wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qr {

// Overwrites memory in a way the optimiser may not drop.
void SecureWipe(void* data, std::size_t size);

// A move-only byte buffer that wipes itself on destruction and on every
// reallocation it performs, so no copy of the secret is left behind.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::string_view bytes);
    SecureBuffer(const std::uint8_t* data, std::size_t size);
    ~SecureBuffer();

    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;

    void Append(const std::uint8_t* data, std::size_t size);
    void PushBack(std::uint8_t b) { Append(&b, 1); }
    // Removes the last byte (wiping it), e.g. for a backspace.
    void PopBack();
    void Clear();

    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace qr
