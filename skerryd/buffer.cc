/*
 * Moves bytes in and out of one heap block at a single position shared by reading and writing. Put
 * fills towards the limit, flip turns what was written into the readable range, get drains it, and
 * compact or clear opens the block for writing again. Refused sizes and transfers set errno and
 * leave the buffer unchanged.
 */
#include "skerryd/buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Only its address matters: it is non-null and differs from the address of any other object.
char skip_marker;
// Positions and limits are 32-bit: a block larger than that cannot be addressed.
constexpr uint64_t kMaxCapacity = INT32_MAX;
} // namespace

void *const BYTE_BUFFER_SKIP = &skip_marker;

byte_buffer *byte_buffer_new(uint64_t capacity)
{
    if (capacity > kMaxCapacity) {
        errno = EINVAL;
        return nullptr;
    }
    auto *buf = static_cast<byte_buffer *>(calloc(1, sizeof(byte_buffer)));
    if (buf == nullptr)
        return nullptr;
    if (capacity > 0) {
        buf->data = static_cast<unsigned char *>(calloc(1, capacity));
        if (buf->data == nullptr) {
            free(buf);
            return nullptr;
        }
    }
    buf->capacity = capacity;
    buf->limit = static_cast<int32_t>(capacity);
    buf->mark = -1;
    return buf;
}

// Takes over the block, which must come from malloc or its kin because resize and free hand it to
// realloc and free. The limit starts at 0, so nothing can be put or got until clear raises it to
// the capacity.
byte_buffer *byte_buffer_wrap(void *block, uint64_t size)
{
    if (size > kMaxCapacity) {
        errno = EINVAL;
        return nullptr;
    }
    auto *buf = static_cast<byte_buffer *>(calloc(1, sizeof(byte_buffer)));
    if (buf == nullptr)
        return nullptr;
    buf->data = static_cast<unsigned char *>(block);
    buf->capacity = size;
    buf->mark = -1;
    return buf;
}

// Hands the block to the caller, who must free it; the emptied struct still needs
// byte_buffer_free.
void *byte_buffer_detach(byte_buffer *buf)
{
    void *block = buf->data;
    buf->data = nullptr;
    buf->capacity = 0;
    buf->position = 0;
    buf->limit = 0;
    buf->mark = -1;
    return block;
}

int byte_buffer_resize(byte_buffer *buf, uint64_t capacity)
{
    if (capacity < static_cast<uint64_t>(buf->limit) || capacity > kMaxCapacity) {
        errno = EINVAL;
        return -1;
    }
    void *block = realloc(buf->data, capacity);
    // A null result for capacity 0 is no failure. On a real failure the old block is still valid
    // and still owned by the buffer.
    if (block == nullptr && capacity > 0)
        return -1;
    buf->data = static_cast<unsigned char *>(block);
    // A limit at the very end follows the new capacity: 8 of 8 grown to 16 becomes 16, while a
    // limit of 5 stays 5.
    if (static_cast<uint64_t>(buf->limit) == buf->capacity)
        buf->limit = static_cast<int32_t>(capacity);
    buf->capacity = capacity;
    return 0;
}

void byte_buffer_compact(byte_buffer *buf)
{
    int32_t unread = buf->limit - buf->position;
    if (unread < 0)
        unread = 0;
    // The ranges can overlap, hence memmove. With position 3, limit 10 and capacity 16, 7 bytes
    // move to the front, then position is 7 and limit 16.
    if (unread > 0 && buf->position != 0)
        memmove(buf->data, buf->data + buf->position, unread);
    buf->position = unread;
    buf->limit = static_cast<int32_t>(buf->capacity);
    buf->mark = -1;
}

void *byte_buffer_put(byte_buffer *buf, const void *src, int64_t length)
{
    if (length < 0 || byte_buffer_remaining(buf) < length) {
        errno = ENOBUFS;
        return nullptr;
    }
    unsigned char *target = buf->data + buf->position;
    // Without a copy the caller can fill the reserved bytes through the returned pointer.
    if (src != nullptr && src != BYTE_BUFFER_SKIP && length > 0)
        memcpy(target, src, length);
    buf->position += static_cast<int32_t>(length);
    return target;
}

void *byte_buffer_get(byte_buffer *buf, void *dst, int64_t length)
{
    if (length < 0 || byte_buffer_remaining(buf) < length) {
        errno = ENOBUFS;
        return nullptr;
    }
    if (dst != nullptr && dst != BYTE_BUFFER_SKIP && length > 0)
        memcpy(dst, buf->data + buf->position, length);
    buf->position += static_cast<int32_t>(length);
    // A null dst therefore yields null on success too; BYTE_BUFFER_SKIP keeps success
    // distinguishable from failure.
    return dst;
}

void byte_buffer_free(byte_buffer *buf)
{
    if (buf == nullptr)
        return;
    free(buf->data);
    free(buf);
}
