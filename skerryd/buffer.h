// A growable block of bytes with a position, a limit and a mark, filled and
// drained in turn (flip and compact switch between the two).
#ifndef SKERRYD_BUFFER_H
#define SKERRYD_BUFFER_H

#include <cstdint>

// Transfers run from position up to limit, and limit stays within capacity. Resizing can move the
// block, so pointers from put or byte_buffer_current do not outlive it.
struct byte_buffer {
    int32_t position;
    int32_t limit;
    // Position saved for reset, or -1 when none is set.
    int32_t mark;
    uint64_t capacity;
    unsigned char *data;
};

// Passed as source or destination, moves the position without copying.
extern void *const BYTE_BUFFER_SKIP;

byte_buffer *byte_buffer_new(uint64_t capacity);
byte_buffer *byte_buffer_wrap(void *block, uint64_t size);
void *byte_buffer_detach(byte_buffer *buf);
int byte_buffer_resize(byte_buffer *buf, uint64_t capacity);
void byte_buffer_compact(byte_buffer *buf);
void *byte_buffer_put(byte_buffer *buf, const void *src, int64_t length);
void *byte_buffer_get(byte_buffer *buf, void *dst, int64_t length);
void byte_buffer_free(byte_buffer *buf);

inline int32_t byte_buffer_position(const byte_buffer *buf) { return buf->position; }
inline int32_t byte_buffer_limit(const byte_buffer *buf) { return buf->limit; }
inline uint64_t byte_buffer_capacity(const byte_buffer *buf) { return buf->capacity; }
inline unsigned char *byte_buffer_current(const byte_buffer *buf) { return buf->data + buf->position; }
// Widened to 64 bits before subtracting, so the result can be compared directly with a 64-bit
// length.
inline int64_t byte_buffer_remaining(const byte_buffer *buf) { return int64_t{buf->limit} - buf->position; }
inline bool byte_buffer_has_remaining(const byte_buffer *buf) { return buf->position != buf->limit; }

// Call once after filling: 5 bytes written give position 0 and limit 5. A second flip straight
// away would set the limit to 0 and hide them.
inline void byte_buffer_flip(byte_buffer *buf)
{
    buf->limit = buf->position;
    buf->position = 0;
    buf->mark = -1;
}

// Keeps the limit, so the same bytes can be read again.
inline void byte_buffer_rewind(byte_buffer *buf)
{
    buf->position = 0;
    buf->mark = -1;
}

// Resets the bounds only; the old bytes stay in the block until overwritten.
inline uint64_t byte_buffer_clear(byte_buffer *buf)
{
    buf->position = 0;
    buf->mark = -1;
    buf->limit = static_cast<int32_t>(buf->capacity);
    return buf->capacity;
}

inline void byte_buffer_mark(byte_buffer *buf) { buf->mark = buf->position; }

// Does nothing without a mark, and keeps the mark so that it can be used repeatedly.
inline void byte_buffer_reset(byte_buffer *buf)
{
    if (buf->mark >= 0)
        buf->position = buf->mark;
}

#endif
