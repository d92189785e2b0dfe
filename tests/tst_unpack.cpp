/*
 * Checks the decoding of LZMA-alone streams in three ways: whole buffers through unpackLzmaAlone,
 * pieces through LzmaAloneDecoder, and separate programs run on a stream written to a temporary
 * file. Data functions pack generated bytes, then cut the stream or patch its header to get the
 * damaged and misleading cases. The matching test functions decode each row and compare output,
 * error text or memory growth with what the row expects. Decoders made with forDocument are held
 * to a size given from outside the stream, while unpackLzmaAlone has only the header to go by.
 */
#include "launcher/install/unpack.h"
#include "lzmaalonepack.h"
#include "standardpackers.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, Clang answers through __has_feature. The Clang test sits in
// its own nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() check on the same line.
#define ZEPHYN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHYN_ASAN 1
#endif
#endif

using namespace Qt::StringLiterals;

namespace {

// unpackLzmaAlone must set exactly this text on failure, while the unpack tool's error output only
// begins with it and goes on with the stream's path and the reason.
const QString kMessage = QStringLiteral("Failed to decompress file downloaded from");

// Text-like data that compresses the way game files do: repeats with variation.
QByteArray sampleData(qsizetype size, quint32 seed = 7)
{
    // A fixed seed gives the same bytes for the same size on each call. unpackTool relies on this:
    // it builds its expected output anew instead of fetching it from the row.
    QRandomGenerator random(seed);
    static const QByteArray words[]
        = { "sword ", "shield ", "mana ", "quest ", "guild ", "\n", "0123456789", "dragon ", "  " };
    QByteArray data;
    data.reserve(size);
    while (data.size() < size)
        data += words[random.bounded(int(std::size(words)))];
    // The loop appends whole words, so it can overshoot; with one byte still wanted, "0123456789"
    // leaves nine too many. Cutting here makes the length exact, which the rows around 64 KiB
    // need.
    data.truncate(size);
    return data;
}

// Bytes drawn evenly from all 256 values leave LZMA nothing to shrink, so the packed stream stays
// about as long as the data.
QByteArray randomData(qsizetype size, quint32 seed = 11)
{
    // Leaving the memory uninitialized is fine only because the loop below writes every byte
    // before the array is read.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& c : data)
        c = char(random.bounded(256));
    return data;
}

// `packed` with its header's dictionary size replaced.
QByteArray withDictionary(QByteArray packed, quint32 size)
{
    // The header is one properties byte, four bytes of dictionary size and eight bytes of
    // uncompressed size, both little-endian. So 131072 (0x20000) is written as 00 00 02 00 at
    // offsets 1 to 4. `packed` is taken by value, which leaves the caller's stream unchanged.
    for (int i = 0; i < 4; ++i)
        packed[1 + i] = char((size >> (8 * i)) & 0xff);
    return packed;
}

// Feeds `packed` to `decoder` in pieces of `piece` bytes and finishes it, keeping the output.
bool decodeInPieces(LzmaAloneDecoder& decoder, const QByteArray& packed, qsizetype piece,
                    QByteArray& out)
{
    // The callback's result tells the decoder whether to go on: true accepts the bytes, false
    // stops it, as refusedOutputStopsTheDecoder shows.
    const LzmaAloneDecoder::Output keep = [&out](const char* data, qsizetype size) {
        out.append(data, size);
        return true;
    };
    bool ok = true;
    // `piece` must be positive or the loop never advances. qMin shortens the last piece: 30 bytes
    // in pieces of 13 arrive as 13, 13 and 4. An empty stream is never fed and reaches finish
    // directly. A failed feed ends the loop and also skips finish.
    for (qsizetype at = 0; ok && at < packed.size(); at += piece)
        ok = decoder.feed(packed.constData() + at, qMin(piece, packed.size() - at), keep);
    return ok && decoder.finish(keep);
}

// Options for a stream whose header gives no size, so its end marker is the only thing that says
// where the data stops.
LzmaAlonePackOptions unknownSize()
{
    LzmaAlonePackOptions options;
    options.storeSize = false;
    return options;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row and reads the
// columns by name through QFETCH. Column names and types must therefore match in both functions.
class tst_Unpack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void trailingBytesAreIgnored_data();
    void trailingBytesAreIgnored();
    void failures_data();
    void failures();
    void shorterThanDeclaredWithEndMarker_data();
    void shorterThanDeclaredWithEndMarker();
    void damagedStreamsNeverCrash();
    void documentBound_data();
    void documentBound();
    void refusedOutputStopsTheDecoder();
    void standardEncoders_data();
    void standardEncoders();
    void failureReasons_data();
    void failureReasons();
    void unpackTool_data();
    void unpackTool();
    void allocationBoundedByTheDocument_data();
    void allocationBoundedByTheDocument();
};

void tst_Unpack::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("storeSize");

    QTest::newRow("empty, declared") << QByteArray() << true;
    QTest::newRow("empty, end marker") << QByteArray() << false;
    QTest::newRow("text, declared") << sampleData(10000) << true;
    QTest::newRow("text, end marker") << sampleData(10000) << false;
    // When the data ends exactly at 65536 or 196608 bytes, the end marker still has to be read
    // after the last full 64 KiB, with no further output to come. 65537 leaves a single byte past
    // the boundary.
    QTest::newRow("exactly 64 KiB, end marker") << sampleData(65536) << false;
    QTest::newRow("exactly 3 x 64 KiB, end marker") << sampleData(3 * 65536) << false;
    QTest::newRow("64 KiB + 1, end marker") << sampleData(65537) << false;
    QTest::newRow("incompressible, declared") << randomData(200000) << true;
    QTest::newRow("incompressible, end marker") << randomData(200000) << false;
}

void tst_Unpack::roundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, storeSize);

    LzmaAlonePackOptions options;
    options.storeSize = storeSize;
    const QByteArray packed = packLzmaAlone(data, options);
    QVERIFY(!packed.isEmpty());

    QByteArray unpacked;
    // A successful call must leave the error text alone, so it starts with a value that would show
    // any write.
    QString error = QStringLiteral("untouched");
    QVERIFY(unpackLzmaAlone(packed, unpacked, &error));
    QCOMPARE(unpacked, data);
    QCOMPARE(error, QStringLiteral("untouched"));
}

void tst_Unpack::trailingBytesAreIgnored_data()
{
    QTest::addColumn<bool>("storeSize");
    QTest::newRow("declared") << true;
    QTest::newRow("end marker") << false;
}

void tst_Unpack::trailingBytesAreIgnored()
{
    QFETCH(bool, storeSize);
    const QByteArray data = sampleData(5000);
    LzmaAlonePackOptions options;
    options.storeSize = storeSize;
    QByteArray unpacked;
    // A stored size ends the stream by count and a marker ends it by itself. In both cases the
    // bytes that follow must be neither decoded nor taken as a fault.
    QVERIFY(unpackLzmaAlone(packLzmaAlone(data, options) + "trailing garbage", unpacked, nullptr));
    QCOMPARE(unpacked, data);
}

void tst_Unpack::failures_data()
{
    QTest::addColumn<QByteArray>("packed");

    const QByteArray data = sampleData(20000);
    const QByteArray declared = packLzmaAlone(data);
    const QByteArray marked = packLzmaAlone(data, unknownSize());

    QTest::newRow("empty") << QByteArray();
    // The header is 13 bytes long, so 12 bytes cut it short by one, and 13 hold a complete header
    // with no compressed data behind it.
    QTest::newRow("12 bytes") << declared.left(12);
    QTest::newRow("header only") << declared.left(13);

    QByteArray badProps = declared;
    // The properties byte encodes (pb * 5 + lp) * 9 + lc with pb and lp up to 4 and lc up to 8.
    // Its largest valid value is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first invalid one.
    badProps[0] = char(225);
    QTest::newRow("properties byte 225") << badProps;
    badProps[0] = char(255);
    QTest::newRow("properties byte 255") << badProps;

    QTest::newRow("declared, cut in the middle") << declared.left(declared.size() / 2);
    QTest::newRow("declared, last byte missing") << declared.left(declared.size() - 1);
    QTest::newRow("end marker, cut in the middle") << marked.left(marked.size() / 2);

    // All data present and decodable, but no end marker to say where it stops.
    QByteArray noMarker = declared;
    // All eight size bytes set to 0xff mean that the size is unknown, which makes the end marker
    // mandatory.
    setLzmaAloneDeclaredSize(noMarker, ~quint64(0));
    QTest::newRow("unknown size without end marker") << noMarker;

    QByteArray longer = declared;
    // The header now asks for 20001 bytes. The input runs out after 20000 with no marker to end
    // the stream early, so the result is a failure and not a short success.
    setLzmaAloneDeclaredSize(longer, quint64(data.size()) + 1);
    QTest::newRow("declared one byte more than the data, no marker") << longer;
}

void tst_Unpack::failures()
{
    QFETCH(QByteArray, packed);

    QByteArray unpacked;
    // The old text must be replaced on failure, so a call that fails without setting the error is
    // caught too.
    QString error = QStringLiteral("previous");
    QVERIFY(!unpackLzmaAlone(packed, unpacked, &error));
    QCOMPARE(error, kMessage);

    // Without an error text the result is the same.
    QVERIFY(!unpackLzmaAlone(packed, unpacked, nullptr));
}

void tst_Unpack::shorterThanDeclaredWithEndMarker_data()
{
    QTest::addColumn<quint64>("declared");
    QTest::newRow("100000") << quint64(100000);
    // These sizes break code that narrows them: in 32 bits, 4 GiB becomes 0 and 4 GiB + 1 becomes
    // 1, while 2^63 turns negative as a signed 64-bit number. Each row must still yield the full
    // 70000 bytes.
    QTest::newRow("4 GiB") << quint64(4294967296ull);
    QTest::newRow("4 GiB + 1") << quint64(4294967297ull);
    QTest::newRow("2^63") << (quint64(1) << 63);
}

void tst_Unpack::shorterThanDeclaredWithEndMarker()
{
    // The declared size is an upper bound on the output, never a buffer to allocate: a small
    // stream whose end marker comes first decodes however much its header claims.
    QFETCH(quint64, declared);
    const QByteArray data = sampleData(70000);
    LzmaAlonePackOptions options;
    options.endMarker = true;
    QByteArray packed = packLzmaAlone(data, options);
    setLzmaAloneDeclaredSize(packed, declared);

    QByteArray unpacked;
    QVERIFY(unpackLzmaAlone(packed, unpacked, nullptr));
    QCOMPARE(unpacked, data);
}

void tst_Unpack::damagedStreamsNeverCrash()
{
    // Every cut and a flipped bit at every position: any result is allowed but a crash
    // (the sanitizer build turns memory errors into failures).
    const QByteArray data = sampleData(4000);
    for (const QByteArray& packed : { packLzmaAlone(data), packLzmaAlone(data, unknownSize()) }) {
        QByteArray unpacked;
        // A cut stream may still decode, for instance if the missing bytes were not needed, so
        // success is allowed as long as it yields no more than the original 4000 bytes.
        for (qsizetype cut = 0; cut < packed.size(); ++cut)
            QVERIFY(!unpackLzmaAlone(packed.left(cut), unpacked, nullptr)
                    || unpacked.size() <= data.size());
        for (qsizetype i = 0; i < packed.size(); ++i) {
            // Offsets 5 to 12 are the header's declared size. The properties byte at 0 and the
            // dictionary size at 1 to 4 are still damaged, as is everything after the header.
            if (i >= 5 && i < 13)
                continue; // a size field gone wild would only ask for a huge buffer
            QByteArray damaged = packed;
            // One bit changes per byte, and its position moves with the offset: byte 0 loses or
            // gains bit 0, byte 13 bit 5.
            damaged[i] = char(damaged[i] ^ (1 << (i % 8)));
            unpackLzmaAlone(damaged, unpacked, nullptr);
        }
    }
}

void tst_Unpack::documentBound_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<quint64>("documentSize");
    QTest::addColumn<QByteArray>("expected"); // null: the stream fails

    const QByteArray data = sampleData(100000);
    const QByteArray stored = packLzmaAlone(data);
    const QByteArray marked = packLzmaAlone(data, unknownSize());
    const quint64 size = quint64(data.size());
    LzmaAlonePackOptions both;
    both.endMarker = true;

    QTest::newRow("stored size equal to the document") << stored << size << data;
    QTest::newRow("end marker, document size equal") << marked << size << data;
    QTest::newRow("stored size and an end marker") << packLzmaAlone(data, both) << size << data;
    QTest::newRow("stored size, trailing bytes") << stored + "garbage" << size << data;
    QTest::newRow("end marker, trailing bytes") << marked + "garbage" << size << data;
    // QByteArray("") is empty but not null, and documentBound tells success from failure by isNull
    // alone. A plain QByteArray() here would claim that the empty document must fail.
    QTest::newRow("empty, stored") << packLzmaAlone({}) << quint64(0) << QByteArray("");
    QTest::newRow("empty, end marker")
        << packLzmaAlone({}, unknownSize()) << quint64(0) << QByteArray("");
    // A shorter output is the caller's to judge by its size.
    QTest::newRow("end marker, document one byte larger") << marked << size + 1 << data;
    // This header names no size, so the excess can only be noticed while decoding, when the output
    // would pass 99999 bytes.
    QTest::newRow("end marker, document one byte smaller") << marked << size - 1 << QByteArray();
    QTest::newRow("end marker, empty document") << marked << quint64(0) << QByteArray();

    QByteArray declaredMore = stored;
    // A stored size must equal the document's. 100001 and 99999 against 100000 both fail, although
    // unpackLzmaAlone, which knows no document, has nothing to compare them with.
    setLzmaAloneDeclaredSize(declaredMore, size + 1);
    QTest::newRow("stored size one more than the document") << declaredMore << size << QByteArray();
    QByteArray declaredLess = stored;
    setLzmaAloneDeclaredSize(declaredLess, size - 1);
    QTest::newRow("stored size one less than the document") << declaredLess << size << QByteArray();
    QByteArray declaredHuge = stored;
    setLzmaAloneDeclaredSize(declaredHuge, 4294967296ull);
    QTest::newRow("stored size 4 GiB") << declaredHuge << size << QByteArray();

    // A dictionary larger than the data needs is what encoders write by preset; the window is
    // bounded by the document all the same.
    QTest::newRow("dictionary of 128 KiB") << withDictionary(stored, 131072) << size << data;
    QTest::newRow("dictionary of 192 KiB") << withDictionary(stored, 196608) << size << data;
    QTest::newRow("dictionary of 4 GiB - 1, stored")
        << withDictionary(stored, 0xFFFFFFFFu) << size << data;
    QTest::newRow("dictionary of 4 GiB - 1, end marker")
        << withDictionary(marked, 0xFFFFFFFFu) << size << data;
    const QByteArray tiny = sampleData(1000);
    QTest::newRow("64 KiB dictionary for a tiny file")
        << withDictionary(packLzmaAlone(tiny), 65536) << quint64(tiny.size()) << tiny;
    QTest::newRow("8 MiB dictionary for a tiny file")
        << withDictionary(packLzmaAlone(tiny), 8 << 20) << quint64(tiny.size()) << tiny;

    // A 16 KiB dictionary over 300 KB: the window wraps many times.
    LzmaAlonePackOptions small;
    small.level = 0;
    // The 380000 bytes pass through a 16384-byte window about 23 times. The 20000 random bytes in
    // the middle are longer than the window, so none of the first text is left in it when the last
    // part begins.
    const QByteArray long_ = sampleData(300000, 3) + randomData(20000) + sampleData(60000, 5);
    QTest::newRow("window wraps, stored")
        << packLzmaAlone(long_, small) << quint64(long_.size()) << long_;
    small.storeSize = false;
    QTest::newRow("window wraps, end marker")
        << packLzmaAlone(long_, small) << quint64(long_.size()) << long_;

    QTest::newRow("12 bytes") << stored.left(12) << size << QByteArray();
    QTest::newRow("header only") << stored.left(13) << size << QByteArray();
    QTest::newRow("stored, cut in the middle")
        << stored.left(stored.size() / 2) << size << QByteArray();
    QTest::newRow("end marker, cut in the middle")
        << marked.left(marked.size() / 2) << size << QByteArray();
    QByteArray noMarker = stored;
    setLzmaAloneDeclaredSize(noMarker, kLzmaAloneNoSize);
    QTest::newRow("no size stored, no end marker") << noMarker << size << QByteArray();
    QByteArray badProps = stored;
    badProps[0] = char(225);
    QTest::newRow("properties byte 225") << badProps << size << QByteArray();
}

void tst_Unpack::documentBound()
{
    QFETCH(QByteArray, packed);
    QFETCH(quint64, documentSize);
    QFETCH(QByteArray, expected);

    // However the bytes arrive, the result is the same.
    for (const qsizetype piece :
         { qsizetype(1), qsizetype(5), qsizetype(13), qsizetype(4096), packed.size() + 1 }) {
        // A decoder carries its state from feed to feed, so each piece size needs a fresh one.
        // Pieces of 1 and 5 bytes split the 13-byte header over several feeds, 13 ends exactly
        // with it, and packed.size() + 1 hands over the whole stream in one call.
        LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(documentSize);
        QByteArray out;
        const bool ok = decodeInPieces(decoder, packed, piece, out);
        // The bound holds for failing streams too: bytes may be delivered before the fault is
        // found, but never more than the document's size.
        QVERIFY2(quint64(out.size()) <= documentSize, qPrintable(QString::number(piece)));
        QCOMPARE(decoder.produced(), quint64(out.size()));
        // failed() must agree with the combined result of feed and finish, so that a stream found
        // incomplete only at the end counts as failed as well.
        QCOMPARE(decoder.failed(), !ok);
        QCOMPARE(ok, !expected.isNull());
        if (ok)
            QCOMPARE(out, expected);
    }
}

void tst_Unpack::refusedOutputStopsTheDecoder()
{
    const QByteArray data = sampleData(200000);
    LzmaAlonePackOptions options;
    options.level = 0; // a small window, so the output comes in several steps
    const QByteArray packed = packLzmaAlone(data, options);
    LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(quint64(data.size()));
    int calls = 0;
    const LzmaAloneDecoder::Output refuse = [&calls](const char*, qsizetype) {
        ++calls;
        return false;
    };
    QVERIFY(!decoder.feed(packed.constData(), packed.size(), refuse));
    QVERIFY(!decoder.finish(refuse));
    // A refusal is final. Neither the rest of feed nor the later finish may offer output again, or
    // the count would be above one.
    QCOMPARE(calls, 1);
}

void tst_Unpack::standardEncoders_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("decodeWhole"); // the header's own dictionary may be allocated

    for (const StandardPacker& packer : standardPackers()) {
        for (const qsizetype size : standardPackerSizes()) {
            // The size doubles as the seed, so rows of different sizes hold different text and not
            // prefixes of one another.
            const QByteArray data = sampleData(size, quint32(size));
            QString error;
            const QByteArray packed = packWith(packer, data, &error);
            // packWith reports failure as a null array and puts the reason in `error`, which
            // becomes the failure message here.
            QVERIFY2(!packed.isNull(), qPrintable(error));
            QTest::addRow("%s, %lld bytes", qPrintable(packer.name), qlonglong(size))
                << packed << data << (packer.dictionary == 0);
        }
    }
}

// Streams written by the standard tools decode whatever dictionary, properties or header form
// they chose, in any pieces, to exactly their data.
void tst_Unpack::standardEncoders()
{
    QFETCH(QByteArray, packed);
    QFETCH(QByteArray, data);
    QFETCH(bool, decodeWhole);

    // Tiny pieces take every path through the decoder's input buffer; they are slow on 1 MiB.
    const qsizetype smallPiece = data.size() <= 65537 ? 7 : 4096;
    for (const qsizetype piece : { smallPiece, qsizetype(65536), packed.size() }) {
        LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(quint64(data.size()));
        QByteArray out;
        QVERIFY2(decodeInPieces(decoder, packed, piece, out), qPrintable(decoder.failureText()));
        QVERIFY(out == data);
    }
    if (decodeWhole) {
        QByteArray unpacked;
        QVERIFY(unpackLzmaAlone(packed, unpacked, nullptr));
        QVERIFY(unpacked == data);
    }
}

void tst_Unpack::failureReasons_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<quint64>("documentSize");
    QTest::addColumn<LzmaAloneDecoder::Failure>("failure");
    QTest::addColumn<QString>("text");

    const QByteArray data = sampleData(100000);
    const QByteArray stored = packLzmaAlone(data);
    const QByteArray marked = packLzmaAlone(data, unknownSize());
    const quint64 size = quint64(data.size());
    using F = LzmaAloneDecoder::Failure;

    // Nine bytes hold the properties, the dictionary size and half of the declared size. feed
    // cannot know that nothing more will come, so finish has to report this one.
    QTest::newRow("inside the header")
        << stored.left(9) << size << F::Truncated << u"it ends inside its 13-byte header"_s;
    QByteArray badProps = stored;
    badProps[0] = char(225);
    QTest::newRow("properties") << badProps << size << F::Properties
                                << u"its header holds no valid LZMA properties"_s;
    QTest::newRow("another size") << stored << size + 1 << F::SizeDiffers
                                  << u"its header declares 100000 bytes, the document 100001"_s;
    QTest::newRow("more than the document")
        << marked << size - 1 << F::TooLong
        << u"it decodes to more than the 99999 bytes it may have"_s;
    QByteArray corrupt = stored;
    // XOR with a nonzero value changes every byte in the range. The range starts far behind the
    // header, which stays valid, so the fault lies in the compressed data. The packed stream must
    // be at least 2100 bytes long for these indexes to exist.
    for (qsizetype i = 2000; i < 2100; ++i)
        corrupt[i] = char(corrupt[i] ^ 0x5a);
    QTest::newRow("corrupt") << corrupt << size << F::Corrupt << QString();
    QTest::newRow("cut short") << marked.left(marked.size() / 2) << size << F::Truncated
                               << QString();
}

// What a log line says of a stream that fails: the fault, not only that it failed.
void tst_Unpack::failureReasons()
{
    QFETCH(QByteArray, packed);
    QFETCH(quint64, documentSize);
    QFETCH(LzmaAloneDecoder::Failure, failure);
    QFETCH(QString, text);

    LzmaAloneDecoder decoder = LzmaAloneDecoder::forDocument(documentSize);
    const LzmaAloneDecoder::Output discard = [](const char*, qsizetype) {
        return true;
    };
    // The fault may show in feed or only in finish, and either counts. After a failed feed, finish
    // is not called, and the reason is read from the decoder afterwards.
    QVERIFY(!(decoder.feed(packed.constData(), packed.size(), discard) && decoder.finish(discard)));
    QCOMPARE(decoder.failure(), failure);
    // Rows without a text are those whose message depends on how far decoding got, so only its
    // fixed part is checked.
    if (!text.isEmpty())
        QCOMPARE(decoder.failureText(), text);
    else
        QVERIFY(decoder.failureText().contains(u" decoded bytes"_s));
}

void tst_Unpack::unpackTool_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<QString>("documentSize"); // empty: judged by its header alone
    QTest::addColumn<QString>("failure"); // empty: the tool writes the data

    const QByteArray data = sampleData(50000);
    const QString size = QString::number(data.size());
    LzmaAlonePackOptions both;
    both.endMarker = true;
    const QByteArray storedWithMarker = packLzmaAlone(data, both);
    QString error;
    // The row names call this stream xz's, so the first entry of standardPackers() has to remain
    // the xz one.
    const QByteArray byXz = packWith(standardPackers().first(), data, &error);
    QVERIFY2(!byXz.isNull(), qPrintable(error));

    QTest::newRow("xz, by its header") << byXz << QString() << QString();
    QTest::newRow("xz, held to its size") << byXz << size << QString();
    QTest::newRow("stored size and end marker") << storedWithMarker << size << QString();
    // xz's own test file bad-too_big_size-with_eopm: the end marker before the stored size.
    QByteArray tooBig = storedWithMarker;
    // The tool is stricter than unpackLzmaAlone, which accepts a marker before the declared size.
    // Here the header says 50001, the marker follows 50000 bytes, and the tool must refuse the
    // stream even when no document size is given.
    setLzmaAloneDeclaredSize(tooBig, quint64(data.size()) + 1);
    QTest::newRow("end marker before the stored size")
        << tooBig << QString() << u"its end marker comes after 50000 of its 50001 bytes"_s;
    // The expected text compares a decoded count with the given size and does not mention a
    // declared one, so this row depends on a stream whose header leaves the size open.
    QTest::newRow("shorter than the given size")
        << byXz << QString::number(data.size() + 1) << u"it decodes to 50000 bytes, not 50001"_s;
    QTest::newRow("longer than the given size")
        << byXz << QString::number(data.size() - 1)
        << u"it decodes to more than the 49999 bytes it may have"_s;
    QTest::newRow("cut short") << byXz.left(byXz.size() / 2) << size << u"before its end"_s;
}

// zephyn-unpack holds a stream to a size as the installer does, and says why it refuses one.
void tst_Unpack::unpackTool()
{
    QFETCH(QByteArray, packed);
    QFETCH(QString, documentSize);
    QFETCH(QString, failure);

    QTemporaryDir dir;
    const QString stream = dir.filePath(u"stream.lzma"_s);
    QFile file(stream);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(packed), packed.size());
    // Closing flushes QFile's buffer; the tool is another process and might otherwise read an
    // incomplete stream.
    file.close();
    QStringList arguments { stream };
    if (!documentSize.isEmpty())
        arguments.append(documentSize);
    QProcess tool;
    tool.start(QStringLiteral(UNPACK_TOOL), arguments);
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromUtf8(tool.readAllStandardError());
    if (failure.isEmpty()) {
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(tool.readAllStandardOutput(), sampleData(50000));
        return;
    }
    QCOMPARE(tool.exitCode(), 1);
    // A refusal is exit code 1 and an error output of message, path, colon and reason. The
    // beginning is compared exactly, the reason only as a contained text.
    QVERIFY2(errors.startsWith(kMessage + u' ' + stream + u": "_s), qPrintable(errors));
    QVERIFY2(errors.contains(failure), qPrintable(errors));
}

void tst_Unpack::allocationBoundedByTheDocument_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<QString>("documentSize"); // empty: decoded whole, by its header
    QTest::addColumn<QString>("result");

    // Incompressible, so the stream itself is about 600 KB.
    const QByteArray noise = randomData(600000);
    QByteArray declaresHuge = packLzmaAlone(noise);
    // The header claims 4294967296 bytes for a document of 600000, so the stream must be refused
    // without memory being set aside for the claim.
    setLzmaAloneDeclaredSize(declaresHuge, 4294967296ull);
    const QString noiseSize = QString::number(noise.size());
    QTest::newRow("a 600 KB stream declaring 4 GiB")
        << declaresHuge << noiseSize << u"failed: "_s + kMessage;
    // Decoded in a window of the document's size, not of the header's 4 GiB.
    QTest::newRow("a 4 GiB dictionary for a small file")
        << withDictionary(packLzmaAlone(noise), 0xFFFFFFFFu) << noiseSize
        << u"ok %1"_s.arg(noise.size());

    LzmaAlonePackOptions marker;
    marker.level = 0;
    marker.storeSize = false;
    // 40 * 1048576 is 41943040 zero bytes, which pack into a tiny stream. The same stream must
    // fail against a document of 1048576 bytes and succeed against its true size, where the probe
    // reports "ok 41943040".
    const QByteArray zeros(40 * 1048576, '\0');
    const QByteArray packedZeros = packLzmaAlone(zeros, marker);
    QTest::newRow("40 MB of output for a 1 MB document")
        << packedZeros << u"1048576"_s << u"failed: "_s + kMessage;
    // The output streams through: 40 MB decoded in a window of 16 KiB.
    QTest::newRow("40 MB of output for a 40 MB document")
        << packedZeros << QString::number(zeros.size()) << u"ok %1"_s.arg(zeros.size());

    // Decoded whole, a stream is still never given the buffer its header claims.
    QTest::newRow("whole: a small stream declaring 4 GiB")
        << declaresHuge << QString() << u"failed: "_s + kMessage;
}

void tst_Unpack::allocationBoundedByTheDocument()
{
#ifdef ZEPHYN_ASAN
    // AddressSanitizer reserves a huge range of addresses for its shadow memory at startup, so a
    // process limited to 256 MiB could not even start.
    QSKIP("AddressSanitizer cannot run under an address-space limit");
#else
    QFETCH(QByteArray, packed);
    QFETCH(QString, documentSize);
    QFETCH(QString, result);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString streamFile = dir.filePath(u"stream.lzma"_s);
    QFile file(streamFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(packed), packed.size());
    file.close();

    // 256 MiB of room: far below what any of these headers asks for.
    QStringList arguments { streamFile, u"256"_s };
    // With no document size the probe gets only the file and the limit, which selects decoding the
    // stream whole.
    if (!documentSize.isEmpty())
        arguments.append(documentSize);
    QProcess probe;
    probe.start(QStringLiteral(UNPACK_PROBE), arguments);
    QVERIFY(probe.waitForFinished(60000));
    // A probe that dies, for example from an allocation failure nobody handles, shows up here as a
    // crash and not as an ordinary "failed" line.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    const QStringList lines
        = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split(u'\n');
    QCOMPARE(lines.value(0), result);
    // value() gives an empty string when the second line is missing, so the check below fails
    // instead of reading past the list. mid(5) skips "grew " to reach the number, which must be
    // under 32 even where the stream is correctly refused.
    const QString grew = lines.value(1);
    QVERIFY2(grew.startsWith(u"grew "_s) && grew.mid(5).toLongLong() < 32, qPrintable(grew));
#endif
}

// No application object is created. QProcess still works because the tests block in
// waitForFinished and need no event loop. The moc file is included below because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(tst_Unpack)
#include "tst_unpack.moc"
