/*
 * Checks how a byte buffer's position, limit, capacity and mark move as it is filled, flipped,
 * read, compacted, resized and handed over. A new buffer is open for filling, with its limit at
 * its capacity; flip turns what was put into what can be got, so the tests call it between put and
 * get. Each test makes its own buffers, and where a call is meant to fail, errno is checked along
 * with the return value.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "skerryd/buffer.h"

namespace {

// Frees through byte_buffer_free, also when a failed ASSERT leaves a test early.
struct BufferDeleter {
    void operator()(byte_buffer *b) const { byte_buffer_free(b); }
};
using Buffer = std::unique_ptr<byte_buffer, BufferDeleter>;

TEST(ByteBuffer, NewAndFlip)
{
    Buffer b(byte_buffer_new(256));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(byte_buffer_position(b.get()), 0);
    EXPECT_EQ(byte_buffer_limit(b.get()), 256);
    EXPECT_EQ(byte_buffer_capacity(b.get()), 256u);
    EXPECT_EQ(b->mark, -1);
    // Flip sets the limit to the position, which is 0 here, so nothing can be read.
    byte_buffer_flip(b.get());
    EXPECT_EQ(byte_buffer_limit(b.get()), 0);
    EXPECT_FALSE(byte_buffer_has_remaining(b.get()));

    Buffer empty(byte_buffer_new(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(byte_buffer_limit(empty.get()), 0);
}

TEST(ByteBuffer, PutExactlyTheRoomThenOneMoreFails)
{
    Buffer b(byte_buffer_new(8));
    EXPECT_NE(byte_buffer_put(b.get(), "abcd", 4), nullptr);
    EXPECT_NE(byte_buffer_put(b.get(), "efgh", 4), nullptr);
    EXPECT_EQ(byte_buffer_remaining(b.get()), 0);
    errno = 0;
    EXPECT_EQ(byte_buffer_put(b.get(), "x", 1), nullptr);
    EXPECT_EQ(errno, ENOBUFS);
    // The refused put leaves the position and the eight bytes as they were.
    EXPECT_EQ(byte_buffer_position(b.get()), 8);
    EXPECT_EQ(memcmp(b->data, "abcdefgh", 8), 0);
}

TEST(ByteBuffer, NullAndSkipMoveWithoutCopying)
{
    Buffer b(byte_buffer_new(8));
    // A null source reserves room: the position advances by 3 and the start of the reserved bytes
    // is returned.
    void *reserved = byte_buffer_put(b.get(), nullptr, 3);
    EXPECT_EQ(reserved, b->data);
    EXPECT_EQ(byte_buffer_put(b.get(), BYTE_BUFFER_SKIP, 2), b->data + 3);
    EXPECT_EQ(byte_buffer_position(b.get()), 5);
    byte_buffer_flip(b.get());
    // With a null destination, get returns null on success too, so errno is cleared first: it
    // alone tells the two calls apart. The first takes 2 of the 5 bytes; the second asks for 4
    // with 3 left.
    errno = 0;
    EXPECT_EQ(byte_buffer_get(b.get(), nullptr, 2), nullptr); // succeeded all the same
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(byte_buffer_position(b.get()), 2);
    EXPECT_EQ(byte_buffer_get(b.get(), nullptr, 4), nullptr);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(byte_buffer_position(b.get()), 2);
}

TEST(ByteBuffer, CompactKeepsUnreadBytes)
{
    Buffer b(byte_buffer_new(16));
    byte_buffer_put(b.get(), "0123456789", 10);
    byte_buffer_flip(b.get());
    char got[3];
    byte_buffer_get(b.get(), got, 3);
    // Ten bytes less the three read leaves seven, moved to the front; filling goes on behind them.
    byte_buffer_compact(b.get());
    EXPECT_EQ(byte_buffer_position(b.get()), 7);
    EXPECT_EQ(byte_buffer_limit(b.get()), 16);
    EXPECT_EQ(memcmp(b->data, "3456789", 7), 0);
}

// A limit equal to the capacity grows with it, from 8 to 32; a limit lowered by flip stays at 5,
// or bytes never put would become readable.
TEST(ByteBuffer, ResizeFollowsOpenLimitOnly)
{
    Buffer filling(byte_buffer_new(8));
    ASSERT_EQ(byte_buffer_resize(filling.get(), 32), 0);
    EXPECT_EQ(byte_buffer_limit(filling.get()), 32);
    EXPECT_EQ(byte_buffer_capacity(filling.get()), 32u);

    Buffer draining(byte_buffer_new(8));
    byte_buffer_put(draining.get(), "abcde", 5);
    byte_buffer_flip(draining.get());
    ASSERT_EQ(byte_buffer_resize(draining.get(), 64), 0);
    EXPECT_EQ(byte_buffer_limit(draining.get()), 5);
    errno = 0;
    EXPECT_EQ(byte_buffer_resize(draining.get(), 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(byte_buffer_capacity(draining.get()), 64u);
}

TEST(ByteBuffer, MarkResetRewindClear)
{
    Buffer b(byte_buffer_new(8));
    byte_buffer_put(b.get(), "abcdefgh", 8);
    byte_buffer_flip(b.get());
    byte_buffer_reset(b.get()); // no mark: stays
    EXPECT_EQ(byte_buffer_position(b.get()), 0);
    char c;
    byte_buffer_get(b.get(), &c, 1);
    // The mark is set at 1 and two reads move on to 3, so reset must go back to 1 and not to 0.
    byte_buffer_mark(b.get());
    byte_buffer_get(b.get(), &c, 1);
    byte_buffer_get(b.get(), &c, 1);
    byte_buffer_reset(b.get());
    EXPECT_EQ(byte_buffer_position(b.get()), 1);
    byte_buffer_rewind(b.get());
    EXPECT_EQ(byte_buffer_position(b.get()), 0);
    EXPECT_EQ(b->mark, -1);
    EXPECT_EQ(byte_buffer_clear(b.get()), 8u);
    EXPECT_EQ(byte_buffer_limit(b.get()), 8);
}

TEST(ByteBuffer, WrapAndDetachHandOverTheBlock)
{
    void *block = malloc(16);
    Buffer b(byte_buffer_wrap(block, 16));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(byte_buffer_limit(b.get()), 0);
    EXPECT_EQ(byte_buffer_capacity(b.get()), 16u);
    // Detach empties the buffer, so its deleter no longer frees the block and the test has to.
    EXPECT_EQ(byte_buffer_detach(b.get()), block);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(byte_buffer_capacity(b.get()), 0u);
    free(block);
    byte_buffer_free(nullptr);
}

} // namespace
