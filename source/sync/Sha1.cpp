/*
 * Computes SHA-1 in one pass for the WebSocket handshake. update buffers input into 64-byte blocks
 * and folds each full block into the five-word state. finish pads the message and reads the digest
 * out big-endian. sha1Digest runs a fresh hasher for each byte string, so no state carries between
 * calls; a hasher is good for only one finish, since finish appends padding to it.
 */
#include "Sha1.h"

#include <cstring>

namespace vexora
{

namespace
{
/** SHA-1 of a byte string, for the handshake's accept value only. */
class Sha1
{
public:
    void update (const void* data, size_t size)
    {
        auto* bytes = static_cast<const juce::uint8*> (data);
        // The length is counted before buffering so that finish can encode the whole message
        // length.
        totalBytes += size;

        while (size > 0)
        {
            // Copies at most what fills the current block, so a long input is processed block by
            // block with no extra buffer.
            const auto n = juce::jmin (size, block.size() - used);
            std::memcpy (block.data() + used, bytes, n);
            used += n;
            bytes += n;
            size -= n;

            if (used == block.size())
            {
                processBlock (block.data());
                used = 0;
            }
        }
    }

    std::array<juce::uint8, 20> finish()
    {
        // Taken before padding, because the padding bytes below go through update and raise
        // totalBytes.
        const auto bitLength = totalBytes * 8;

        const juce::uint8 marker = 0x80;
        update (&marker, 1);

        const juce::uint8 zero = 0;
        // Pads to byte 56 of 64, leaving room for the 8-byte length. For a 60-byte message, the
        // marker pushes used past 56, so the zeros run through a block boundary and continue into
        // the next block.
        while (used != 56)
            update (&zero, 1);

        juce::uint8 length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = (juce::uint8) (bitLength >> (56 - 8 * i));
        // The big-endian bit count fills bytes 56 to 63, so this update completes the last block
        // and leaves used at 0.
        update (length, 8);

        std::array<juce::uint8, 20> digest {};
        // Each state word is written most significant byte first.
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 4; ++j)
                digest[i * 4 + j] = (juce::uint8) (h[i] >> (24 - 8 * j));

        return digest;
    }

    /** Folds one 64-byte block into the running state. */
    void processBlock (const juce::uint8* data)
    {
        juce::uint32 w[80];

        for (size_t t = 0; t < 16; ++t)
            w[t] = ((juce::uint32) data[t * 4] << 24) | ((juce::uint32) data[t * 4 + 1] << 16)
                   | ((juce::uint32) data[t * 4 + 2] << 8) | (juce::uint32) data[t * 4 + 3];

        // Expands the 16 input words into 80, each one the rotated XOR of four earlier words.
        for (size_t t = 16; t < 80; ++t)
            w[t] = rotl (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        auto a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

        for (size_t t = 0; t < 80; ++t)
        {
            juce::uint32 f, k;

            // The 80 rounds use four mixing functions and constants, each for a run of twenty
            // rounds.
            if (t < 20)
            {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            }
            else if (t < 40)
            {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            }
            else if (t < 60)
            {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            }
            else
            {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }

            const auto temp = rotl (a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl (b, 30);
            b = a;
            a = temp;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

private:
    // n is only ever 1, 5 or 30 here, so neither shift reaches 32, which would be undefined for a
    // 32-bit value.
    static juce::uint32 rotl (juce::uint32 x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

    juce::uint32 h[5] { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
    std::array<juce::uint8, 64> block {};
    size_t used = 0;
    juce::uint64 totalBytes = 0;
};
} // namespace

std::array<juce::uint8, 20> sha1Digest (const void* data, size_t size)
{
    Sha1 sha;
    sha.update (data, size);
    return sha.finish();
}

/** Test seam: the digest of a byte string, so that the hash can be checked
    against published vectors. */
std::array<juce::uint8, 20> sha1DigestForTests (const void* data, size_t size)
{
    return sha1Digest (data, size);
}

} // namespace vexora
