// MD5 digests of file blocks, many at once.  Every block of a transfer is digested twice (by the sender, and by
// the receiver to check it), and one MD5 cannot go faster than its chain of dependent steps: messages of equal
// length are therefore digested eight side by side in vector lanes where the processor has the unit for it.
#pragma once

#include <QByteArrayView>

#include <array>
#include <cstddef>

using TDigest = std::array<char, 16>;

// The MD5 digest of data.
TDigest BlockDigest(QByteArrayView data);

// out[i] = BlockDigest(data[i]) for i < count, whatever the lengths; runs of equal length go in lanes.
void BlockDigests(const QByteArrayView* data, std::size_t count, TDigest* out);
