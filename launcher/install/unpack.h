#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

// The value of the size field that says "not stored": the stream ends with an end marker.
inline constexpr quint64 kLzmaAloneNoSize = ~quint64(0);

// Length of an LZMA-alone header: 5 properties bytes, then the unpacked size (64 bits, LE).
inline constexpr int kLzmaAloneHeaderSize = 13;

// Decodes one LZMA-alone stream (13-byte header + raw LZMA data) fed in pieces of any size,
// handing out the decoded bytes as they come. It holds a window of the size the stream needs and
// nothing that grows with the data.
class LzmaAloneDecoder
{
public:
    // Takes decoded bytes; returning false stops the decoder as failed.
    using Output = std::function<bool(const char* data, qsizetype size)>;

    // Why a stream failed.
    enum class Failure
    {
        None,
        Properties, // the header's lc/lp/pb are not valid
        SizeDiffers, // the header stores a size other than the document's
        TooLong, // more output than allowed
        Corrupt, // the LZMA data does not decode
        Truncated, // the data ended inside the header, short of its size or its end marker
        OutOfMemory,
        OutputRefused, // the output callback said no
    };

    // A stream that a document promises to unpack to exactly `unpackedSize` bytes. That size, not
    // the stream's header, bounds what the decoder allocates: its window is the smaller of the
    // stream's dictionary and the size, so a header asking for any dictionary is fine. A header
    // that declares another size (other than "not stored"), or output beyond the size, make the
    // stream fail, found before anything large is allocated. Output that ends early, at an end
    // marker, is the caller's to judge by its size.
    static LzmaAloneDecoder forDocument(quint64 unpackedSize);
    // A stream judged by its own header: its declared size, or its end marker when none is
    // stored. The header's dictionary is allocated as it asks.
    static LzmaAloneDecoder forHeader();

    LzmaAloneDecoder(LzmaAloneDecoder&&) noexcept;
    LzmaAloneDecoder& operator=(LzmaAloneDecoder&&) noexcept;
    ~LzmaAloneDecoder();

    // Decodes the next `size` packed bytes. Returns false once the stream is known to be broken;
    // from then on input is ignored and the dictionary is already released.
    bool feed(const char* data, qsizetype size, const Output& output);
    // After the last packed byte: whether the stream ended where it had to. Bytes after the end of
    // the LZMA data are ignored.
    bool finish(const Output& output);

    bool failed() const;
    quint64 produced() const; // decoded bytes handed out so far
    Failure failure() const;
    // Why the stream failed, in words for a log line ("its data is corrupt after 12 decoded
    // bytes"); empty while it has not.
    QString failureText() const;
    // The size the header stores; kLzmaAloneNoSize when it stores none or is not read yet.
    quint64 declaredSize() const;

    // The bytes a decoder for a document size of `unpackedSize` allocates for a stream that starts
    // with `header` (13 bytes): its dictionary and probability tables; 0 for a header it refuses.
    static quint64 memoryFor(const char* header, quint64 unpackedSize);

private:
    struct State;
    explicit LzmaAloneDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Decodes one LZMA-alone stream held whole in memory, judged by its own header (see
// LzmaAloneDecoder::forHeader). On failure returns false and sets `error` to
// "Failed to decompress file downloaded from"; `unpacked` then holds nothing usable.
bool unpackLzmaAlone(const QByteArray& packed, QByteArray& unpacked, QString* error);

// The text of every decompression failure; the installer appends a blank and the file's url.
QString decompressionFailedText();
